/*
 * Turns a raw deflate stream into output pieces handed to a callback, keeping zlib's state between
 * calls so that the input may be cut anywhere. feed() runs zlib over one input piece until its
 * output is drained. rawInflate() drives feed() slice by slice over a whole buffer and stops as
 * soon as the stream ends.
 */
#include "app/core/raw_inflate.h"

#include <algorithm>
#include <vector>

#include <zlib.h>

#include "app/core/errors.h"

namespace vorblen {

struct RawInflater::Stream {
    z_stream z{};
    std::vector<unsigned char> out;
};

RawInflater::RawInflater(std::size_t outputPiece)
    : m_stream(std::make_unique<Stream>()), m_outputPiece(std::max<std::size_t>(outputPiece, 1)) {
    // A throw here skips the destructor, so inflateEnd() runs only on a state that was set up.
    if (inflateInit2(&m_stream->z, -MAX_WBITS) != Z_OK) throw StateError(QStringLiteral("inflate unavailable"));
    m_stream->out.resize(m_outputPiece);
}

RawInflater::~RawInflater() {
    inflateEnd(&m_stream->z);
}

bool RawInflater::feed(const unsigned char* data, std::size_t size, const Sink& sink) {
    if (m_ended) return true;
    z_stream& z = m_stream->z;
    // zlib takes at most 4 GiB at once.
    while (size > 0 && !m_ended) {
        const std::size_t take = std::min<std::size_t>(size, 1u << 30);
        // zlib's input pointer is not const by default, but inflate() only reads through it.
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = uInt(take);
        while (true) {
            z.next_out = m_stream->out.data();
            // A full buffer may hide more output for the same input, so the loop goes round again.
            // If the output ended exactly at the buffer's edge, that extra call makes no progress
            // and answers Z_BUF_ERROR, which is therefore not treated as corrupt data.
            z.avail_out = uInt(m_stream->out.size());
            const int status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                m_ended = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                throw FormatError(QStringLiteral("inflate: bad data"));
            }
            const std::size_t produced = m_stream->out.size() - z.avail_out;
            if (produced > 0) sink(m_stream->out.data(), produced);
            // Output space left over means the decoder wants more input (or the stream ended).
            if (m_ended || z.avail_out != 0) break;
        }
        data += take;
        size -= take;
    }
    return m_ended;
}

bool rawInflate(QByteArrayView deflated, const RawInflater::Sink& sink, std::size_t slice, std::size_t outputPiece) {
    RawInflater inflater(outputPiece);
    const auto* data = reinterpret_cast<const unsigned char*>(deflated.data());
    std::size_t left = std::size_t(deflated.size());
    // A slice of 0 would take nothing each round and never finish.
    slice = std::max<std::size_t>(slice, 1);
    while (left > 0) {
        const std::size_t take = std::min(left, slice);
        if (inflater.feed(data, take, sink)) return true;
        data += take;
        left -= take;
    }
    return inflater.ended();
}

}  // namespace vorblen
