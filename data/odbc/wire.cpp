/*
 * Turns numbers, texts and tagged values into payload bytes and back. A Writer appends to one
 * string, and frame() puts the length before it. A Reader consumes a view from the front, so
 * fields must be read in the order they were written, and the viewed bytes must outlive it. Its
 * failure flag is never reset, so a caller can read a run of fields and check ok() once.
 */
#include "data/odbc/wire.h"

#include <cstring>

namespace vesk::odbc::wire {

namespace {

// Going through a 64-bit integer lets a double share the shift loop with the integers; T can have
// at most 8 bytes. The 16-bit 0x1234 goes out as 34 12.
template <typename T> void putLittleEndian(std::string& out, T value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof value; ++i)
        out.push_back(char((bits >> (8 * i)) & 0xff));
}

} // namespace

Writer& Writer::u8(std::uint8_t value) {
    payload_.push_back(char(value));
    return *this;
}

Writer& Writer::u16(std::uint16_t value) {
    putLittleEndian(payload_, value);
    return *this;
}

Writer& Writer::u32(std::uint32_t value) {
    putLittleEndian(payload_, value);
    return *this;
}

Writer& Writer::i32(std::int32_t value) {
    putLittleEndian(payload_, value);
    return *this;
}

Writer& Writer::i64(std::int64_t value) {
    putLittleEndian(payload_, value);
    return *this;
}

Writer& Writer::real(double value) {
    putLittleEndian(payload_, value);
    return *this;
}

// The length counts bytes, not characters, so zero bytes inside survive and value() can use this
// for Bytes too.
Writer& Writer::text(std::string_view value) {
    u32(std::uint32_t(value.size()));
    payload_.append(value);
    return *this;
}

// The case numbers are positions in the Value variant, so reordering its alternatives means
// changing them here. Integer 5 takes nine bytes: tag 1, then 5 and seven zeros.
Writer& Writer::value(const Value& value) {
    switch (value.index()) {
    case 0:
        return u8(std::uint8_t(Tag::Null));
    case 1:
        return u8(std::uint8_t(Tag::Integer)).i64(std::get<std::int64_t>(value));
    case 2:
        return u8(std::uint8_t(Tag::Real)).real(std::get<double>(value));
    case 3:
        return u8(std::uint8_t(Tag::Text)).text(std::get<std::string>(value));
    default:
        return u8(std::uint8_t(Tag::Bytes)).text(std::get<Bytes>(value).bytes);
    }
}

// The length leaves out its own four bytes: a 3-byte payload gives a 7-byte frame starting 3, 0,
// 0, 0.
std::string Writer::frame() const {
    std::string out;
    out.reserve(4 + payload_.size());
    putLittleEndian(out, std::uint32_t(payload_.size()));
    out += payload_;
    return out;
}

// A failed read consumes nothing, but later reads fail too, even where enough bytes remain.
bool Reader::take(void* into, std::size_t size) {
    if (!ok_ || rest_.size() < size) {
        ok_ = false;
        std::memset(into, 0, size);
        return false;
    }
    std::memcpy(into, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
}

namespace {

template <typename T> T fromLittleEndian(const unsigned char* bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= std::uint64_t(bytes[i]) << (8 * i);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

std::uint8_t Reader::u8() {
    unsigned char byte = 0;
    take(&byte, 1);
    return byte;
}

#define VESK_WIRE_READ(T)                                                                                              \
    unsigned char bytes[sizeof(T)];                                                                                    \
    take(bytes, sizeof bytes);                                                                                         \
    return fromLittleEndian<T>(bytes)

std::uint16_t Reader::u16() {
    VESK_WIRE_READ(std::uint16_t);
}
std::uint32_t Reader::u32() {
    VESK_WIRE_READ(std::uint32_t);
}
std::int32_t Reader::i32() {
    VESK_WIRE_READ(std::int32_t);
}
std::int64_t Reader::i64() {
    VESK_WIRE_READ(std::int64_t);
}
double Reader::real() {
    VESK_WIRE_READ(double);
}

#undef VESK_WIRE_READ

std::string Reader::text() {
    const std::uint32_t size = u32();
    // A failed u32() gives 0, which would pass for an empty text without the check of ok_.
    if (!ok_ || rest_.size() < size) {
        ok_ = false;
        return {};
    }
    std::string value(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return value;
}

Value Reader::value() {
    // At the end of the payload u8() gives 0, the Null tag; only ok() tells that from a real null.
    switch (Tag(u8())) {
    case Tag::Null:
        return Null{};
    case Tag::Integer:
        return i64();
    case Tag::Real:
        return real();
    case Tag::Text:
        return text();
    case Tag::Bytes:
        return Bytes{text()};
    }
    // An unknown tag has no known size, so nothing after it can be located.
    ok_ = false;
    return Null{};
}

std::uint32_t payloadLength(const char* header) {
    return fromLittleEndian<std::uint32_t>(reinterpret_cast<const unsigned char*>(header));
}

Writer errorReply(const std::vector<Diagnostic>& diagnostics) {
    Writer writer(std::uint8_t(Reply::Error));
    writer.u16(std::uint16_t(diagnostics.size()));
    for (const Diagnostic& diagnostic : diagnostics)
        writer.text(diagnostic.state).i32(diagnostic.native).text(diagnostic.message);
    return writer;
}

// Expects the reply's kind to be read already. One short record discards the whole list.
std::vector<Diagnostic> readDiagnostics(Reader& reader) {
    std::vector<Diagnostic> diagnostics(reader.u16());
    for (Diagnostic& diagnostic : diagnostics) {
        diagnostic.state = reader.text();
        diagnostic.native = reader.i32();
        diagnostic.message = reader.text();
    }
    return reader.ok() ? diagnostics : std::vector<Diagnostic>{};
}

} // namespace vesk::odbc::wire
