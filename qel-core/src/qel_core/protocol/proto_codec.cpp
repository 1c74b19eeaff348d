/*
 * Validates incoming protobuf bytes against a message descriptor before the generated parser sees
 * them, and encodes messages and IPv4 network fields. walk reads each key with Reader, looks the
 * field number up in the descriptor and checks its wire type. It then recurses into nested
 * messages, checks packed runs and UTF-8 strings, and skips unknown fields through skip_value. The
 * first failure comes back as a WalkError whose path gets one prefix per level as the recursion
 * unwinds. parse_message silences protobuf logging, clears the message and runs check_wire_format,
 * and only after that calls ParseFromArray.
 */
#include "qel_core/protocol/proto_codec.h"

#include "base/utf8.h"

#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

namespace qel_core::protocol {

namespace gp = google::protobuf;

namespace {

// Log handler that discards every record; silence_protobuf_logging installs it.
void drop_log(gp::LogLevel, const char*, int, const std::string&) {}

// Prefix of every decode error text; the walk path and the reason are appended after it.
constexpr std::string_view kDecodeFailed = "failed to decode Protobuf message: ";

// A failure while walking, with the path of fields that led to it.
struct WalkError {
  std::string path;  // "Msg.field: Inner.field: " (outermost first)
  std::string what;
};

// Protobuf wire types as carried in the low three bits of a field key; read_key refuses the values
// 6 and 7.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// Forward cursor over [p, end): every read checks the end and reports underflow instead of reading
// past end_.
class Reader {
 public:
  Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  bool done() const { return p_ >= end_; }
  size_t left() const { return size_t(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  // nullopt with `what` set on failure.
  std::optional<uint64_t> varint(std::string& what) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) {
        what = "buffer underflow";
        return std::nullopt;
      }
      uint8_t b = *p_++;
      // At i == 9 the shift is 63, so only bit 0 of the tenth byte fits; any larger byte would
      // overflow 64 bits or ask for an eleventh byte.
      if (i == 9 && b > 1) {
        what = "invalid varint";
        return std::nullopt;
      }
      v |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    what = "invalid varint";
    return std::nullopt;
  }
  bool skip(size_t n, std::string& what) {
    if (left() < n) {
      what = "buffer underflow";
      return false;
    }
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Maps a declared field type to the wire type of its unpacked encoding; every integer, bool and
// enum type falls to the default, varint.
uint32_t wire_type_of(const gp::FieldDescriptor* f) {
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_DOUBLE:
    case gp::FieldDescriptor::TYPE_FIXED64:
    case gp::FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case gp::FieldDescriptor::TYPE_FLOAT:
    case gp::FieldDescriptor::TYPE_FIXED32:
    case gp::FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case gp::FieldDescriptor::TYPE_STRING:
    case gp::FieldDescriptor::TYPE_BYTES:
    case gp::FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case gp::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Names used in wire-type mismatch texts; since read_key refuses 6 and 7, only 5 reaches the
// default.
std::string_view wire_type_name(uint32_t wt) {
  switch (wt) {
    case kVarint:
      return "Varint";
    case kFixed64:
      return "SixtyFourBit";
    case kLen:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    default:
      return "ThirtyTwoBit";
  }
}

struct Key {
  uint32_t field;
  uint32_t wire_type;
};

// Splits a key varint into the field number (upper bits) and the wire type (low three bits). For
// example, key 0x12 = 18 gives field 2, wire type 2. Keys above 32 bits, wire types 6 or 7, and
// field 0 are refused.
std::optional<Key> read_key(Reader& r, std::string& what) {
  auto key = r.varint(what);
  if (!key) return std::nullopt;
  if (*key > UINT32_MAX) {
    what = fmt::format("invalid key value: {}", *key);
    return std::nullopt;
  }
  uint32_t wt = uint32_t(*key & 7);
  if (wt > 5) {
    what = fmt::format("invalid wire type value: {}", wt);
    return std::nullopt;
  }
  uint32_t field = uint32_t(*key >> 3);
  if (field == 0) {
    what = "invalid tag value: 0";
    return std::nullopt;
  }
  return Key{field, wt};
}

// Skips the value of a field nobody here knows. Groups are skipped up to their
// matching end tag.
bool skip_value(Reader& r, Key key, int depth, std::string& what) {
  switch (key.wire_type) {
    case kVarint:
      return r.varint(what).has_value();
    case kFixed64:
      return r.skip(8, what);
    case kFixed32:
      return r.skip(4, what);
    case kLen: {
      auto len = r.varint(what);
      if (!len) return false;
      // The length is compared as a 64-bit value before it is narrowed to size_t, so a huge length
      // cannot wrap into a small skip.
      if (*len > r.left()) {
        what = "buffer underflow";
        return false;
      }
      return r.skip(size_t(*len), what);
    }
    case kStartGroup: {
      // Each nested group uses one depth level, counted together with message nesting, so
      // kMaxMessageDepth bounds the recursion.
      if (depth >= kMaxMessageDepth) {
        what = "recursion limit reached";
        return false;
      }
      for (;;) {
        auto inner = read_key(r, what);
        if (!inner) return false;
        // A group closes only at an end tag whose field number matches its start tag.
        if (inner->wire_type == kEndGroup) {
          if (inner->field != key.field) {
            what = "unexpected end group tag";
            return false;
          }
          return true;
        }
        if (!skip_value(r, *inner, depth + 1, what)) return false;
      }
    }
    // Only kEndGroup reaches here, because read_key already refused 6 and 7: an end tag with no
    // open group.
    default:
      what = "unexpected end group tag";
      return false;
  }
}

// Checks a packed run that is already cut to its length. Fixed-width runs must be a whole number
// of elements: 12 bytes of fixed32 are 3 items, 10 bytes fail. Varint runs must parse exactly to
// the end.
bool check_packed(Reader& body, const gp::FieldDescriptor* f, std::string& what) {
  switch (wire_type_of(f)) {
    case kFixed32:
      if (body.left() % 4 != 0) {
        what = "buffer underflow";
        return false;
      }
      return true;
    case kFixed64:
      if (body.left() % 8 != 0) {
        what = "buffer underflow";
        return false;
      }
      return true;
    default:
      while (!body.done())
        if (!body.varint(what)) return false;
      return true;
  }
}

// Checks one message's bytes against d at nesting level depth and returns the first failure, or
// nullopt if there is none. Unknown field numbers are skipped. A known field must carry its
// expected wire type, unless it is a packable repeated field sent length-delimited.
std::optional<WalkError> walk(const gp::Descriptor* d, const uint8_t* p, const uint8_t* end,
                              int depth) {
  // Depth 0 is the top message, so up to kMaxMessageDepth nested levels pass.
  if (depth > kMaxMessageDepth) return WalkError{{}, "recursion limit reached"};
  Reader r(p, end);
  std::string what;
  while (!r.done()) {
    auto key = read_key(r, what);
    if (!key) return WalkError{{}, what};
    // An end tag at message level has no group to close.
    if (key->wire_type == kEndGroup) return WalkError{{}, "unexpected end group tag"};
    const gp::FieldDescriptor* f = d->FindFieldByNumber(int(key->field));
    if (!f) {
      if (!skip_value(r, *key, depth, what)) return WalkError{{}, what};
      continue;
    }
    // Builds an error prefixed with this message's name and the field's name, as in "Msg.field: ".
    auto here = [&](std::string w) {
      return WalkError{fmt::format("{}.{}: ", d->name(), f->name()), std::move(w)};
    };
    uint32_t expected = wire_type_of(f);
    // A packable repeated field may arrive element by element with its expected wire type, or as
    // one length-delimited run, so kLen is accepted for it as well.
    bool packed = f->is_repeated() && f->is_packable() && key->wire_type == kLen;
    if (!packed && key->wire_type != expected)
      return here(fmt::format("invalid wire type: {} (expected {})", wire_type_name(key->wire_type),
                              wire_type_name(expected)));
    // Varint, fixed and group values have no inner structure to check here, so they are only
    // skipped.
    if (key->wire_type != kLen) {
      if (!skip_value(r, *key, depth, what)) return here(what);
      continue;
    }
    auto len = r.varint(what);
    if (!len) return here(what);
    if (*len > r.left()) return here("buffer underflow");
    // body and inner point into the caller's bytes; r moves past the whole value before the body
    // is examined.
    const uint8_t* body = r.pos();
    Reader inner(body, body + *len);
    r.skip(size_t(*len), what);
    if (packed) {
      if (!check_packed(inner, f, what)) return here(what);
    } else if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      // The nested error already carries its own path; this level's prefix goes in front, so the
      // text reads outermost first.
      if (auto e = walk(f->message_type(), body, body + *len, depth + 1)) {
        e->path = fmt::format("{}.{}: {}", d->name(), f->name(), e->path);
        return e;
      }
    } else if (f->type() == gp::FieldDescriptor::TYPE_STRING) {
      if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(body), size_t(*len))))
        return here("invalid string value: data is not UTF-8 encoded");
    }
  }
  return std::nullopt;
}

}  // namespace

// call_once installs the handler exactly once across threads, however many decodes call this.
void silence_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] { gp::SetLogHandler(&drop_log); });
}

base::Result<void> check_wire_format(const gp::Descriptor* type, std::span<const uint8_t> bytes) {
  // ParseFromArray takes an int length, so anything above INT_MAX is refused before the walk.
  if (bytes.size() > size_t(INT_MAX))
    return base::failf(base::ErrorKind::InvalidData, "{}message too large", kDecodeFailed);
  const uint8_t* begin = bytes.data();
  if (auto e = walk(type, begin, begin + bytes.size(), 0))
    return base::failf(base::ErrorKind::InvalidData, "{}{}{}", kDecodeFailed, e->path, e->what);
  return {};
}

base::Result<void> parse_message(gp::Message& msg, std::span<const uint8_t> bytes) {
  silence_protobuf_logging();
  // Clearing first means a refused input leaves msg empty instead of holding an earlier message's
  // fields.
  msg.Clear();
  if (auto r = check_wire_format(msg.GetDescriptor(), bytes); !r) return r;
  const uint8_t* begin = bytes.data();
  // The generated parser can still fail on its own checks; msg is then cleared again so no partial
  // content remains.
  if (!msg.ParseFromArray(begin, int(bytes.size()))) {
    msg.Clear();
    return base::failf(base::ErrorKind::InvalidData, "{}invalid message", kDecodeFailed);
  }
  return {};
}

std::vector<uint8_t> encode_message(const gp::MessageLite& msg) {
  // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray then uses, so msg must not
  // change between the two calls.
  std::vector<uint8_t> out(msg.ByteSizeLong());
  // An empty message serializes to nothing, so the write is skipped for a zero-length vector.
  if (!out.empty()) msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

// For example, 24 passes, 33 gives the prefix-length error and 300 gives the integer-range error.
base::Result<uint8_t> prefix_len_from_wire(uint32_t value) {
  if (value > 255) return base::fail(base::ErrorKind::InvalidData, std::string(kIntegerRangeError));
  if (value > 32) return base::fail(base::ErrorKind::InvalidData, "invalid IP prefix length");
  return uint8_t(value);
}

base::Result<base::Ipv4Net> ipv4_net_from_wire(uint32_t network, uint32_t prefix_len) {
  auto prefix = prefix_len_from_wire(prefix_len);
  if (!prefix) return base::fail(std::move(prefix.error()));
  // The address goes into the network unmasked.
  return base::Ipv4Net(base::Ipv4(network), *prefix);
}

}  // namespace qel_core::protocol
