// The argument types of the function table: how each is read from a request, written back (the
// fuzz harness re-encodes what it decoded), made ready after decoding, and passed to a body.
// Value types copy out of the request once; the view types borrow it.
// A handle argument is only an id until acquire() borrows its object; a sink argument makes its
// StreamSink while decoding, so a call that fails afterwards still ends the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorblen_ffi/handles/handles.h"
#include "vorblen_ffi/handles/stream_sink.h"
#include "vorblen_ffi/wire/wire_reader.h"
#include "vorblen_ffi/wire/wire_writer.h"

namespace vorblen::ffi::arg {

// Plain values: decoded as they are, moved into the body.
template <typename T, T (WireReader::*Read)(), auto Write>
struct Plain {
    using Value = T;
    static Value read(WireReader& reader) { return (reader.*Read)(); }
    static void write(WireWriter& writer, const Value& value) { (writer.*Write)(value); }
    static void acquire(Value&) {}
    static Value pass(Value& value) { return std::move(value); }
    static constexpr bool is_handle = false;
};

using Bool = Plain<bool, &WireReader::read_bool, &WireWriter::write_bool>;
using U16 = Plain<uint16_t, &WireReader::read_u16, &WireWriter::write_u16>;
using U32 = Plain<uint32_t, &WireReader::read_u32, &WireWriter::write_u32>;
using I64 = Plain<int64_t, &WireReader::read_i64, &WireWriter::write_i64>;
using Text = Plain<std::string, &WireReader::read_text, &WireWriter::write_text>;
using Bytes = Plain<net::Bytes, &WireReader::read_bytes, &WireWriter::write_bytes>;
// Views into the argument buffer, which a synchronous call keeps until its result is encoded.
// Only for sync functions: any other body runs after the buffer is gone.
using TextView = Plain<std::string_view, &WireReader::read_text_view, &WireWriter::write_text>;
using BytesView = Plain<net::ByteView, &WireReader::read_bytes_view, &WireWriter::write_bytes>;
using TextList = Plain<std::vector<std::string>, &WireReader::read_text_list, &WireWriter::write_text_list>;
using BytesList = Plain<std::vector<net::Bytes>, &WireReader::read_bytes_list, &WireWriter::write_bytes_list>;
using Candidates = Plain<std::vector<RemoteCandidate>, &WireReader::read_candidate_list, &WireWriter::write_candidates>;
using OptionalI64 = Plain<std::optional<int64_t>, &WireReader::read_optional_i64, &WireWriter::write_optional_i64>;
using OptionalBytes =
    Plain<std::optional<net::Bytes>, &WireReader::read_optional_bytes, &WireWriter::write_optional_bytes>;
using Sealed = Plain<RemoteSealed, &WireReader::read_remote_sealed, &WireWriter::write_remote_sealed>;

// The receiver of a method: its id on the wire, then a borrow of its object.
template <typename T>
struct Handle {
    struct Value {
        uint64_t id = 0;
        std::optional<Borrow<T>> borrow;
    };
    static Value read(WireReader& reader) { return Value{reader.read_handle(), std::nullopt}; }
    static void write(WireWriter& writer, const Value& value) { writer.write_u64(value.id); }
    static void acquire(Value& value) {
        auto borrow = HandleType<T>::table().borrow(value.id);
        if (!borrow) {
            throw std::runtime_error("unknown " + std::string(HandleType<T>::name) + " handle " +
                                     std::to_string(value.id));
        }
        value.borrow.emplace(std::move(*borrow));
    }
    static std::shared_ptr<T> pass(Value& value) { return value.borrow->object(); }
    static constexpr bool is_handle = true;
};

// The port that receives a stream's items.
struct Sink {
    using Value = std::shared_ptr<StreamSink>;
    static Value read(WireReader& reader) { return std::make_shared<StreamSink>(parse_sink_port(reader.read_text())); }
    static void write(WireWriter& writer, const Value& value) { writer.write_text(std::to_string(value->port())); }
    static void acquire(Value&) {}
    static Value pass(Value& value) { return std::move(value); }
    static constexpr bool is_handle = false;
};

}  // namespace vorblen::ffi::arg
