// The program's one raw-deflate decoder (RFC 1951 without a zlib or gzip header; zlib with window
// bits -15): fed in pieces, writing its output piece by piece into a sink that may refuse more by
// throwing. The ZIP readers (engine archives, office documents) each keep their own record walk,
// limits and texts on top of it.
//
// Guarantees: output reaches the sink in order, in pieces of at most the output piece size; a
// corrupt stream throws FormatError "inflate: bad data"; whatever the sink throws passes through
// unchanged and leaves the inflater unusable. Not guaranteed: that a stream whose input ran out
// was complete (ended() tells). No shared state; one inflater per thread at a time.
#pragma once

#include <QByteArrayView>
#include <cstddef>
#include <functional>
#include <memory>

namespace vorblen {

class RawInflater {
public:
    using Sink = std::function<void(const unsigned char* data, std::size_t size)>;

    explicit RawInflater(std::size_t outputPiece = 256 << 10);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // Decodes the piece; answers whether the stream has ended (input after its end is ignored).
    bool feed(const unsigned char* data, std::size_t size, const Sink& sink);
    bool ended() const { return m_ended; }

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    std::size_t m_outputPiece;
    bool m_ended = false;
};

// The whole input, fed in slices of `slice` bytes; answers whether the stream ended.
bool rawInflate(QByteArrayView deflated, const RawInflater::Sink& sink, std::size_t slice = 16 << 10,
                std::size_t outputPiece = 256 << 10);

}  // namespace vorblen
