#include "tools/ferncliff-verify/DriverJson.h"

#include <charconv>
#include <cstring>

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
  void Hex(const uint8_t *data, size_t size) {
    *at_++ = '"';
    at_ = eventlog::WriteHex(at_, data, size);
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
  }
  for (const eventlog::DigestRef &digest : digests) {
    bound += 2 * (size_t)digest.size + 2 * Bank(digest.alg).size() + 64;
  }

  std::string &out = j.BeginRawValue();
  const size_t start = out.size();
  out.resize(start + bound);
  Cursor c(out.data() + start);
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
  c.Put(",\n      \"digests\": {");
  for (size_t d = 0; d < digests.size(); d++) {
    c.Put(d == 0 ? std::string_view("\n        \"") : std::string_view(",\n        \""));
    c.Put(Bank(digests[d].alg));
    c.Put("\": ");
    c.Hex(digests[d].digest, digests[d].size);
  }
  c.Put(digests.empty() ? std::string_view("}") : std::string_view("\n      }"));
  c.Put(",\n      \"data\": ");
  c.Hex(event.data, event.size);
  c.Put(",\n      \"record\": {");
  bool first = true;
  for (const eventlog::PmemField &field : fields) {
    const uint8_t *bytes = r.data + field.offset;
    c.Put(first ? std::string_view("\n        \"") : std::string_view(",\n        \""));
    first = false;
    c.Put(field.key);
    c.Put("\": ");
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
        c.Hex(bytes, field.width);
        c.Put(",\n        \"");
        c.Put(field.key);
        c.Put("_text\": ");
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
        c.Hex(bytes, field.width);
        break;
    }
  }
  c.Put(",\n        \"size\": ");
  c.Number(r.size);
  c.Put(",\n        \"problems\": [],\n        \"digest_check\": {");
  for (size_t d = 0; d < digests.size(); d++) {
    c.Put(d == 0 ? std::string_view("\n          \"") : std::string_view(",\n          \""));
    c.Put(Bank(digests[d].alg));
    c.Put("\": \"");
    c.Put(CheckText(checks[d]));
    c.Put("\"");
  }
  c.Put(digests.empty() ? std::string_view("}") : std::string_view("\n        }"));
  c.Put("\n      }\n    }");
  out.resize((size_t)(c.at() - out.data()));
  return true;
}

}  // namespace ferncliff::verify
