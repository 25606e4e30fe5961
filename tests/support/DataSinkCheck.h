// A sink that checks how a decoder writes (eventlog/EventData.h): objects
// and lists closed as they were opened and all closed at the end, nothing
// but objects in a list, and no key twice in one object as JSON has them
// (Named and a named GUID also give key_name, long bytes key_size).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/EventData.h"

namespace test {

class DataSinkCheck final : public eventlog::DataSink {
 public:
  DataSinkCheck() { open_.push_back({false, {}}); }

  // What was wrong, the first fault only; empty when all was well.
  std::string Fault() const {
    if (!fault_.empty()) return fault_;
    if (open_.size() != 1) return "an object or list is not closed";
    return "";
  }

  void String(std::string_view key, std::string_view) override { Field(key); }
  void Text(std::string_view key, std::string_view) override { Field(key); }
  void Number(std::string_view key, uint64_t) override { Field(key); }
  void Hex(std::string_view key, uint64_t) override { Field(key); }
  void Named(std::string_view key, uint64_t, std::string_view, bool) override {
    Field(key);
    Field(std::string(key) + "_name");
  }
  void Guid(std::string_view key, const uint8_t *, const char *name) override {
    Field(key);
    if (name != nullptr) Field(std::string(key) + "_name");
  }
  void Bytes(std::string_view key, const uint8_t *, size_t size) override {
    Field(key);
    if (size > eventlog::kShownBytes) Field(std::string(key) + "_size");
  }
  void Begin(std::string_view key) override {
    if (!open_.back().list) Field(key);
    open_.push_back({false, {}});
  }
  void End() override { Close(false); }
  void BeginList(std::string_view key, std::string_view) override {
    Field(key);
    open_.push_back({true, {}});
  }
  void EndList() override { Close(true); }

 private:
  struct Open {
    bool list;
    std::set<std::string> keys;
  };
  void Say(const std::string &fault) {
    if (fault_.empty()) fault_ = fault;
  }
  void Field(std::string_view key) {
    if (open_.back().list) return Say("a field in a list: " + std::string(key));
    if (!open_.back().keys.insert(std::string(key)).second) Say("a key twice: " + std::string(key));
  }
  void Close(bool list) {
    if (open_.size() == 1) return Say("closed what was not open");
    if (open_.back().list != list)
      Say(list ? "a list closed as an object" : "an object closed as a list");
    open_.pop_back();
  }

  std::vector<Open> open_;
  std::string fault_;
};

}  // namespace test
