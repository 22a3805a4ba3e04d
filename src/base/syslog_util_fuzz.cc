// Fuzz target: tool-log maps, ToolLogProtoMapInsert and GetToolLogProtoString. Nothing is sent.
//
// Input: entries until the input ends, each
//   one byte: bit 0 picks a number value, bits 1 and 2 a key from a few common ones ("os",
//     "log_path", "argv") or, when both are clear, a key read as a length byte (0 to 15) and
//     that many bytes;
//   then a number (eight bytes, little-endian) or a text: a length byte (0 to 63) and that many
//     bytes, any of them.
// The map must hold per key the values in insertion order, each as the header states it: a text
// quoted and C-escaped (\t \n \r \" \' \\, other printable ASCII as itself, every other byte as a
// backslash and three octal digits), unless it begins with a double quote or "{" or its key is
// "os"; a number in decimal. The record is " key:value" for every value of every key in ascending
// byte order of the keys, newlines turned into blanks. A reader that knows the keys finds each
// escaped value's closing quote where the value ends and unescapes the value back; when every
// key is a plain word and every text was escaped, a reader that knows nothing of the map reads
// the record back into it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/syslog_util.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"

namespace {

constexpr size_t kSyslogFuzzMaxKeyBytes = 15;
constexpr size_t kSyslogFuzzMaxValueBytes = 63;
constexpr const char* kSyslogFuzzCommonKeys[] = {"os", "log_path", "argv"};

// The input's bytes one by one; 0 once they are used up.
class Choices {
 public:
  explicit Choices(std::string_view data) : data_(data) {}
  uint8_t Next() { return at_ < data_.size() ? static_cast<uint8_t>(data_[at_++]) : 0; }
  std::string_view Take(size_t n) {
    const std::string_view taken = data_.substr(at_, n);
    at_ += taken.size();
    return taken;
  }
  bool Done() const { return at_ >= data_.size(); }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

struct Entry {
  std::string key;
  std::optional<std::string> text;  // else the number
  int64_t number = 0;
  bool escaped = false;  // a text the map quotes and escapes
  std::string stored;    // as the map should hold it
};

// The two-character escapes: the letter after the backslash, and the byte it stands for.
constexpr char kEscapeLetters[] = "tnr\"'\\";
constexpr char kUnescaped[] = "\t\n\r\"'\\";

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// C escaping as the header states it, written out by hand.
std::string Escape(std::string_view text) {
  static constexpr char kOctalDigits[] = "01234567";
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (IsPrintableAscii(c)) {
          out += ch;
        } else {
          out += '\\';
          out += kOctalDigits[c >> 6];
          out += kOctalDigits[(c >> 3) & 7];
          out += kOctalDigits[c & 7];
        }
    }
  }
  return out;
}

// Reads a quoted escaped value at `*at` of `record` (at its opening quote): the unescaped bytes,
// with `*at` past the closing quote; nothing when the text there is not such a value.
std::optional<std::string> ReadQuoted(std::string_view record, size_t* at) {
  size_t i = *at;
  if (i >= record.size() || record[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  while (i < record.size()) {
    const unsigned char c = static_cast<unsigned char>(record[i]);
    if (c == '"') {
      *at = i + 1;
      return value;
    }
    if (!IsPrintableAscii(c)) return std::nullopt;
    if (c != '\\') {
      value += record[i++];
      continue;
    }
    if (i + 1 >= record.size()) return std::nullopt;
    const char e = record[i + 1];
    const char* simple = std::strchr(kEscapeLetters, e);
    if (e != '\0' && simple != nullptr) {
      value += kUnescaped[simple - kEscapeLetters];
      i += 2;
      continue;
    }
    if (i + 3 >= record.size()) return std::nullopt;
    int byte = 0;
    for (size_t k = 1; k <= 3; ++k) {
      const char d = record[i + k];
      if (d < '0' || d > '7') return std::nullopt;
      byte = byte * 8 + (d - '0');
    }
    if (byte > 0xff) return std::nullopt;
    value += static_cast<char>(byte);
    i += 4;
  }
  return std::nullopt;
}

std::string Describe(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    text += "[" + core::CHexEscape(e.key) + "] ";
    text += e.text ? "\"" + core::CHexEscape(*e.text) + "\"" : std::to_string(e.number);
    text += "; ";
  }
  return text;
}

std::vector<Entry> ReadEntries(std::string_view input) {
  Choices choices(input);
  std::vector<Entry> entries;
  while (!choices.Done()) {
    const uint8_t head = choices.Next();
    Entry entry;
    const int key_choice = (head >> 1) & 3;
    if (key_choice == 0) {
      entry.key = std::string(choices.Take(choices.Next() % (kSyslogFuzzMaxKeyBytes + 1)));
    } else {
      entry.key = kSyslogFuzzCommonKeys[key_choice - 1];
    }
    if ((head & 1) != 0) {
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= uint64_t{choices.Next()} << (8 * i);
      entry.number = static_cast<int64_t>(bits);
      entry.stored = std::to_string(entry.number);
    } else {
      const std::string text(choices.Take(choices.Next() % (kSyslogFuzzMaxValueBytes + 1)));
      const bool kept = entry.key == "os" || (!text.empty() && (text[0] == '"' || text[0] == '{'));
      entry.escaped = !kept;
      entry.stored = kept ? text : "\"" + Escape(text) + "\"";
      entry.text = text;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A key a reader can find without knowing it: bytes up to the colon, no blank, newline or NUL.
bool IsPlainKey(std::string_view key) {
  if (key.empty()) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    return c == ' ' || c == ':' || c == '\n' || c == '\0' || c == '"';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Entry> entries =
      ReadEntries(std::string_view(reinterpret_cast<const char*>(data), size));
  ToolLogProtoMap map;
  for (const Entry& e : entries) {
    if (e.text) {
      ToolLogProtoMapInsert(&map, e.key, std::string_view(*e.text));
    } else {
      ToolLogProtoMapInsert(&map, e.key, e.number);
    }
  }

  // The fields in the record's order: keys ascending by bytes, values in insertion order.
  std::vector<const Entry*> fields;
  for (const Entry& e : entries) fields.push_back(&e);
  std::stable_sort(fields.begin(), fields.end(), [](const Entry* a, const Entry* b) {
    return std::lexicographical_compare(
        a->key.begin(), a->key.end(), b->key.begin(), b->key.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  size_t field = 0;
  for (const auto& [key, values] : map) {
    for (const std::string& value : values) {
      CHECK(field < fields.size()) << Describe(entries) << ": more values than inserted";
      CHECK(fields[field]->key == key && fields[field]->stored == value)
          << Describe(entries) << ": value " << field << " is [" << core::CHexEscape(key) << "] "
          << core::CHexEscape(value) << ", expected [" << core::CHexEscape(fields[field]->key)
          << "] " << core::CHexEscape(fields[field]->stored);
      ++field;
    }
  }
  CHECK(field == fields.size()) << Describe(entries) << ": " << field << " values of "
                                << fields.size();

  const std::string record = base::internal::GetToolLogProtoString(map);
  std::string expected;
  for (const Entry* e : fields) expected += " " + e->key + ":" + e->stored;
  std::replace(expected.begin(), expected.end(), '\n', ' ');
  CHECK(record == expected) << Describe(entries) << ": the record "
                            << core::CHexEscape(record) << ", expected "
                            << core::CHexEscape(expected);

  // A reader that knows the keys: each escaped value ends at its own closing quote.
  size_t at = 0;
  for (const Entry* e : fields) {
    at += 2 + e->key.size();
    if (!e->escaped) {
      at += e->stored.size();
      continue;
    }
    const size_t start = at;
    const std::optional<std::string> value = ReadQuoted(record, &at);
    CHECK(value.has_value() && *value == *e->text && at - start == e->stored.size())
        << Describe(entries) << ": the value of [" << core::CHexEscape(e->key) << "] at " << start
        << " of " << core::CHexEscape(record) << " reads back as "
        << (value ? core::CHexEscape(*value) : std::string("nothing")) << " up to " << at;
  }

  // A reader that knows nothing of the map.
  const bool readable = std::all_of(fields.begin(), fields.end(), [](const Entry* e) {
    return IsPlainKey(e->key) && (e->escaped || !e->text);
  });
  if (!readable) return 0;
  std::vector<std::pair<std::string, std::string>> read;  // key, value text or number
  at = 0;
  while (at < record.size()) {
    CHECK(record[at] == ' ') << core::CHexEscape(record) << ": no blank at " << at;
    const size_t colon = record.find(':', at + 1);
    CHECK(colon != std::string::npos) << core::CHexEscape(record) << ": no colon after " << at;
    std::string key = record.substr(at + 1, colon - at - 1);
    at = colon + 1;
    if (at < record.size() && record[at] == '"') {
      const std::optional<std::string> value = ReadQuoted(record, &at);
      CHECK(value.has_value()) << core::CHexEscape(record) << ": a bad quoted value at " << colon;
      read.emplace_back(std::move(key), *value);
      continue;
    }
    const size_t end = std::min(record.find(' ', at), record.size());
    int64_t number = 0;
    const auto [ptr, error] = std::from_chars(record.data() + at, record.data() + end, number);
    CHECK(error == std::errc() && ptr == record.data() + end)
        << core::CHexEscape(record) << ": no number at " << at;
    read.emplace_back(std::move(key), std::to_string(number));
    at = end;
  }
  CHECK(read.size() == fields.size()) << Describe(entries) << ": read " << read.size()
                                      << " fields of " << fields.size() << " from "
                                      << core::CHexEscape(record);
  for (size_t i = 0; i < read.size(); ++i) {
    const Entry& e = *fields[i];
    const std::string value = e.text ? *e.text : std::to_string(e.number);
    CHECK(read[i].first == e.key && read[i].second == value)
        << Describe(entries) << ": field " << i << " of " << core::CHexEscape(record)
        << " read as [" << core::CHexEscape(read[i].first) << "] "
        << core::CHexEscape(read[i].second);
  }
  return 0;
}
