#include "tools/ferncliff-verify/DriverJson.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "eventlog/Algorithms.h"
#include "eventlog/EventTypes.h"
#include "eventlog/PmemRecord.h"
#include "eventlog/Text.h"

namespace ferncliff::verify {

namespace {

// Where the writer is when an event of the events array begins: inside
// the root object and the array.
constexpr size_t kEventsDepth = 2;

// Text a JSON string holds as it is.
bool Plain(const uint8_t *text, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (text[i] < 0x20 || text[i] > 0x7E || text[i] == '"' || text[i] == '\\') return false;
  }
  return true;
}

// The identity bytes that read as text (eventlog::IdentityText), else 0.
size_t IdentityTextSize(const uint8_t *data, size_t size) {
  size_t end = size;
  while (end > 0 && data[end - 1] == 0) end--;
  for (size_t i = 0; i < end; i++) {
    if (data[i] < 0x20 || data[i] > 0x7E) return 0;
  }
  return end;
}

// Room for the longest key of a record field, its line break and its
// indentation.
constexpr size_t kKeyRoom = 48;

// What goes before a field of the record: the line break, the indentation
// and the key, in room of a fixed size, so that it is copied in one move
// (the cursor's buffer has room past what it writes).
struct Key {
  char text[kKeyRoom] = {};
  size_t size = 0;
};

class Cursor {
 public:
  explicit Cursor(char *at) : at_(at) {}
  char *at() const { return at_; }
  template <size_t N>
  void Put(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void Put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Number(uint64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
  // A string of hexadecimal; returns where its digits begin.
  const char *Hex(const uint8_t *data, size_t size) {
    *at_++ = '"';
    const char *digits = at_;
    at_ = eventlog::WriteHex(at_, data, size);
    *at_++ = '"';
    return digits;
  }
  // A key, copied whole (its room ends within the cursor's buffer).
  void Put(const Key &key) {
    std::memcpy(at_, key.text, sizeof(key.text));
    at_ += key.size;
  }
  // The same, copied from digits made before.
  void CopiedHex(const char *digits, size_t size) {
    *at_++ = '"';
    Put(std::string_view(digits, 2 * size));
    *at_++ = '"';
  }

 private:
  char *at_;
};

const char *CheckText(DigestCheck check) {
  return check == DigestCheck::kNotChecked ? "not checked"
         : check == DigestCheck::kMismatch ? "mismatch"
                                           : "match";
}

struct FieldKeys {
  std::vector<Key> key, text_key;  // per field; "_text" for an identity's text
};

Key MakeKey(std::string_view text) {
  Key key;
  std::memcpy(key.text, text.data(), std::min(text.size(), sizeof(key.text)));
  key.size = text.size();
  return key;
}

const FieldKeys &Keys() {
  static const FieldKeys keys = [] {
    FieldKeys made;
    for (const eventlog::PmemField &field : eventlog::PmemFields()) {
      const std::string key = "\n        \"" + std::string(field.key);
      made.key.push_back(MakeKey((made.key.empty() ? "" : ",") + key + "\": "));
      made.text_key.push_back(MakeKey("," + key + "_text\": "));
    }
    for (size_t f = 0; f < made.key.size(); f++) {
      if (made.key[f].size > kKeyRoom ||
          (eventlog::PmemFields()[f].kind == eventlog::FieldKind::kIdentity &&
           made.text_key[f].size > kKeyRoom)) {
        throw std::logic_error("a record field's key outgrows its room");
      }
    }
    return made;
  }();
  return keys;
}

// The fields [begin, end) of a full record whose bytes' hexadecimal is at
// `hex` (made for the event's data).
void Fields(Cursor &c, const eventlog::PmemRecord &r, const char *hex, size_t begin, size_t end) {
  const std::span<const eventlog::PmemField> fields = eventlog::PmemFields();
  const FieldKeys &keys = Keys();
  for (size_t f = begin; f < end; f++) {
    const eventlog::PmemField &field = fields[f];
    const uint8_t *bytes = r.data + field.offset;
    c.Put(keys.key[f]);
    switch (field.kind) {
      case eventlog::FieldKind::kNumber:
      case eventlog::FieldKind::kHexNumber:
        c.Number(r.Number(field));
        break;
      case eventlog::FieldKind::kSignature:
        c.Put("\"");
        c.Put(std::string_view((const char *)bytes, strnlen((const char *)bytes, field.width)));
        c.Put("\"");
        break;
      case eventlog::FieldKind::kGuid: {
        char text[eventlog::kGuidTextSize];
        c.Put("\"");
        c.Put(eventlog::GuidText(bytes, text));
        c.Put("\"");
        break;
      }
      case eventlog::FieldKind::kIdentity: {
        c.CopiedHex(hex + 2 * field.offset, field.width);
        c.Put(keys.text_key[f]);
        const size_t text = IdentityTextSize(bytes, field.width);
        if (text == 0) {
          c.Put("null");
        } else {
          c.Put("\"");
          c.Put(std::string_view((const char *)bytes, text));
          c.Put("\"");
        }
        break;
      }
      case eventlog::FieldKind::kBytes:
      case eventlog::FieldKind::kUnassigned:
        c.CopiedHex(hex + 2 * field.offset, field.width);
        break;
    }
  }
}

}  // namespace

std::string_view DriverJson::Bank(uint16_t alg) {
  for (const auto &[id, name] : banks_) {
    if (id == alg) return name;
  }
  banks_.emplace_back(alg, eventlog::BankName(alg));
  return banks_.back().second;
}

bool DriverJson::Write(JsonWriter &j, size_t number, const eventlog::EventRef &event,
                       std::span<const eventlog::DigestRef> digests, const DriverEvent &driver,
                       std::span<const DigestCheck> checks) {
  const eventlog::PmemRecord &r = driver.record;
  if (j.depth() != kEventsDepth || !driver.problems.empty() ||
      r.size != eventlog::kPmemRecordSize) {
    return false;
  }
  const std::span<const eventlog::PmemField> fields = eventlog::PmemFields();
  size_t bound = 2048 + 4 * r.size;  // the literals, and the record's bytes twice as hex
  size_t head = 0;                   // the fields before the first identity
  for (const eventlog::PmemField &field : fields) {
    const uint8_t *bytes = r.data + field.offset;
    if (field.kind == eventlog::FieldKind::kSignature &&
        !Plain(bytes, strnlen((const char *)bytes, field.width))) {
      return false;
    }
    if (field.kind == eventlog::FieldKind::kIdentity &&
        !Plain(bytes, IdentityTextSize(bytes, field.width))) {
      return false;
    }
    if (field.kind == eventlog::FieldKind::kIdentity && head == 0)
      head = (size_t)(&field - &fields[0]);
  }
  for (const eventlog::DigestRef &digest : digests) {
    bound += 2 * (size_t)digest.size + 2 * Bank(digest.alg).size() + 64;
  }

  // Made apart and appended in one piece: growing the report by the bound
  // first would clear more than is written.
  if (scratch_.size() < bound) scratch_.resize(bound);
  Cursor c(scratch_.data());
  c.Put("{\n      \"number\": ");
  c.Number(number);
  c.Put(",\n      \"offset\": ");
  c.Number(event.offset);
  c.Put(",\n      \"pcr\": ");
  c.Number(event.pcr);
  c.Put(",\n      \"type\": ");
  c.Number(event.type);
  c.Put(",\n      \"type_name\": ");
  if (const char *name = eventlog::EventTypeName(event.type)) {
    c.Put("\"");
    c.Put(name);
    c.Put("\"");
  } else {
    c.Put("null");
  }
  c.Put(",\n      \"size\": ");
  c.Number(event.size);
  // An object of a member per digest, its bank's name the key: `before`
  // each key (the first's without its comma), `close` after the last.
  auto per_bank = [&](std::string_view before, std::string_view close, auto &&value) {
    for (size_t d = 0; d < digests.size(); d++) {
      c.Put(d == 0 ? before.substr(1) : before);
      c.Put(Bank(digests[d].alg));
      value(d);
    }
    c.Put(digests.empty() ? std::string_view("}") : close);
  };
  c.Put(",\n      \"digests\": {");
  per_bank(",\n        \"", "\n      }", [&](size_t d) {
    c.Put("\": ");
    c.Hex(digests[d].digest, digests[d].size);
  });
  c.Put(",\n      \"data\": ");
  const char *hex = c.Hex(event.data, event.size);
  c.Put(",\n      \"record\": {");
  // The fields before the identities are alike in every record the driver
  // writes: their JSON is made once and copied while they stay so.
  const size_t head_bytes = fields[head].offset;
  if (head_json_.empty() || std::memcmp(head_bytes_, r.data, head_bytes) != 0) {
    std::memcpy(head_bytes_, r.data, head_bytes);
    std::vector<char> made(bound);
    Cursor m(made.data());
    Fields(m, r, hex, 0, head);
    head_json_.assign(made.data(), m.at());
  }
  c.Put(head_json_);
  Fields(c, r, hex, head, fields.size());
  c.Put(",\n        \"size\": ");
  c.Number(r.size);
  c.Put(",\n        \"problems\": [],\n        \"digest_check\": {");
  per_bank(",\n          \"", "\n        }", [&](size_t d) {
    c.Put("\": \"");
    c.Put(CheckText(checks[d]));
    c.Put("\"");
  });
  c.Put("\n      }\n    }");
  j.BeginRawValue().append(scratch_.data(), (size_t)(c.at() - scratch_.data()));
  return true;
}

}  // namespace ferncliff::verify
