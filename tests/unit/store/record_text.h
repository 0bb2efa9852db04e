// Builds download-record JSON text for tests: the 18 required members, changed member by member.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velloran::test {

class RecordText {
 public:
  RecordText() {
    members_ = {{"id", R"("0123456789abcdef0123456789abcdef")"},
                {"kind", R"("http")"},
                {"url", R"("https://example.test/file.zip")"},
                {"title", R"("file.zip")"},
                {"fileName", R"("file.zip")"},
                {"dir", R"("/home/u/Downloads")"},
                {"category", R"("Compressed")"},
                {"status", R"("queued")"},
                {"total", "0"},
                {"done", "0"},
                {"speed", "0"},
                {"connections", "0"},
                {"maxConnections", "8"},
                {"resumable", "false"},
                {"retries", "0"},
                {"createdAt", "1700000000000"},
                {"queue", R"("main")"},
                {"priority", "1700000000000"}};
  }
  // Replaces the raw value text of `key`, or appends the member when it is not there.
  RecordText& set(const std::string& key, const std::string& raw) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = raw;
        return *this;
      }
    }
    members_.emplace_back(key, raw);
    return *this;
  }
  // Appends a member even when the key is there already.
  RecordText& add(const std::string& key, const std::string& raw) {
    members_.emplace_back(key, raw);
    return *this;
  }
  RecordText& erase(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  [[nodiscard]] std::string text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ',';
      out += '"' + members_[i].first + "\":" + members_[i].second;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace velloran::test
