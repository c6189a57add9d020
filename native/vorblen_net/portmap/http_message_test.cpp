/*
 * Table-driven checks of the URL parser and of the response parser. A row pairs an input with the
 * verdict it must get, and the loops compare parsed fields only for rows that should parse. A row
 * that expects a rejection, or an unfinished response, therefore leaves its remaining members at
 * their defaults. SCOPED_TRACE puts the row into the failure message.
 */
#include "vorblen_net/portmap/http_message.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

TEST(HttpUrl, TakesOnlyHttpWithAnIpv4Host) {
    struct Case {
        const char* url;
        bool accepted;
        const char* host = "";
        uint16_t port = 80;
        const char* path = "/";
    };
    // The ports sit just outside the valid range: 0 and 65536 fail, where 65535 would be the
    // highest possible. An octet with a leading zero is refused because some readers take 010 as
    // octal 8. A space or CR LF in the path must fail too, since either would break the request
    // line if the path were copied into one.
    const Case cases[] = {
        {"http://192.168.77.1:5000/rootDesc.xml", true, "192.168.77.1", 5000, "/rootDesc.xml"},
        {"HTTP://10.0.0.1/ctl?x=1", true, "10.0.0.1", 80, "/ctl?x=1"},
        {"http://10.0.0.1", true, "10.0.0.1", 80, "/"},
        {"https://10.0.0.1/", false},
        {"http://router.local/desc.xml", false},
        {"http://[fe80::1]:5000/", false},
        {"http://10.0.0.1:0/", false},
        {"http://10.0.0.1:65536/", false},
        {"http://10.0.0.1:80x/", false},
        {"http://user@10.0.0.1/", false},
        {"http://010.0.0.1/", false},
        {"http://10.0.0.1/a b", false},
        {"http://10.0.0.1/a\r\nHost: elsewhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parse_http_url(c.url);
        // ASSERT ends the whole test at the first wrong verdict, so the rows after it do not run.
        ASSERT_EQ(url.has_value(), c.accepted);
        if (!url) continue;
        EXPECT_EQ(url->host.to_string(), c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

TEST(HttpResponse, ParsesWhatHasArrived) {
    struct Case {
        const char* name;
        std::string raw;
        bool at_eof;
        HttpParse state;
        int status = 0;
        const char* body = "";
    };
    // Several rows differ only in at_eof: 5 of 9 promised bytes are incomplete while the
    // connection is open and malformed once it has ended. The chunked row joins 5 and 6 bytes into
    // "hello world" and drops the ";x=y" extension. The huge chunk size is 2^64 - 1, which would
    // wrap a 64-bit offset when added to it, so it must fail at once instead of waiting for more
    // data.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, HttpParse::complete, 200, "hello"},
        {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, HttpParse::complete, 200,
         "he"},
        {"length still arriving", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, HttpParse::incomplete},
        {"length cut by the end", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, HttpParse::malformed},
        {"to the end", "HTTP/1.0 500 Internal Server Error\r\nServer: x\r\n\r\nfault", true, HttpParse::complete, 500,
         "fault"},
        {"to the end, not there yet", "HTTP/1.1 200 OK\r\n\r\npartial", false, HttpParse::incomplete},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false, HttpParse::complete, 200, "hello world"},
        {"chunked with a trailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\nX: y\r\n\r\n",
         false, HttpParse::complete, 200, "ok"},
        {"chunked, last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", true,
         HttpParse::malformed},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n", false,
         HttpParse::malformed},
        {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nok\r\n0\r\n\r\n", false,
         HttpParse::malformed},
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", false,
         HttpParse::malformed},
        {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
         HttpParse::malformed},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, HttpParse::malformed},
        {"another transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true, HttpParse::malformed},
        {"headers still arriving", "HTTP/1.1 200 OK\r\nContent-Le", false, HttpParse::incomplete},
        {"headers cut by the end", "HTTP/1.1 200 OK\r\nContent-Le", true, HttpParse::malformed},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true, HttpParse::malformed},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", true, HttpParse::malformed},
        {"header without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", true, HttpParse::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per row keeps a status or body from an earlier row from satisfying this
        // one.
        HttpResponse response;
        ASSERT_EQ(parse_http_response(c.raw, c.at_eof, response), c.state);
        // What an incomplete or malformed parse leaves in the response is not checked, so callers
        // should not rely on it.
        if (c.state != HttpParse::complete) continue;
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

}  // namespace
}  // namespace vorblen::net
