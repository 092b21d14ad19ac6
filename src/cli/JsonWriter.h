#pragma once
// JSON written straight into a string, byte for byte as nlohmann::ordered_json's dump() without
// indent, ensure_ascii off and invalid UTF-8 replaced, writes it: names in the order given,
// integers in decimal, a string of printable ASCII (no quote, no backslash) as it is, and other
// strings and every double through nlohmann itself, so that their escapes and digits stay exactly
// its own. A report's object has 2,000 and more values; building it as a tree first took longer
// than the rest of a short file's report. So nothing here allocates but the string growing (and
// the rare string or double that goes through nlohmann), and values are gathered in a buffer of
// the writer's own that goes into the string a few KiB at a time: an append to the string for
// each value took twice as long.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace monodar::cli {

// Every object and every array, nested or not, is written the same way: Begin, its members (a
// Name before each value in an object), End. The writer puts the commas: one before each value
// or name that follows another in the same object or array. What is written reaches the string
// with Flush(), at the latest when the writer goes.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}
    ~JsonWriter() { Flush(); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void Flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }

    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& EndArray() { return Close(']'); }

    // The name of the object member whose value comes next.
    JsonWriter& Name(std::string_view name);

    JsonWriter& String(std::string_view text);
    template <class Integer>
    JsonWriter& Int(Integer value) {
        static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
        char* at = Value(21);  // 20 digits and a sign at most
        used_ = size_t(std::to_chars(at, at + 21, value).ptr - buffer_);
        return Written();
    }
    JsonWriter& Double(double value);
    JsonWriter& Bool(bool value) {
        char* at = Value(5);
        const size_t count = value ? 4 : 5;
        std::memcpy(at, value ? "true" : "false", count);
        used_ += count;
        return Written();
    }
    JsonWriter& Null() {
        Separate();
        Put("null", 4);
        return Written();
    }

    // An array of `items`, each written by write(*this, item) as one value (a scalar, or an
    // object or array of its own).
    template <class Range, class Write>
    JsonWriter& Array(const Range& items, Write write) {
        BeginArray();
        for (const auto& item : items) write(*this, item);
        return EndArray();
    }

private:
    // At least `count` bytes free in the buffer.
    void Room(size_t count) {
        if (sizeof buffer_ - used_ < count) Flush();
    }
    void Put(char c) {
        Room(1);
        buffer_[used_++] = c;
    }
    void Put(const char* text, size_t count) {
        Room(count);
        if (count > sizeof buffer_) {
            out_.append(text, count);
            return;
        }
        std::memcpy(buffer_ + used_, text, count);
        used_ += count;
    }
    void Put(std::string_view text) { Put(text.data(), text.size()); }

    void Separate() {
        if (afterValue_) Put(',');
    }
    // The comma, if one is due, and room for `count` more bytes after it: where they go.
    char* Value(size_t count) {
        Room(count + 1);
        if (afterValue_) buffer_[used_++] = ',';
        return buffer_ + used_;
    }
    JsonWriter& Written() {
        afterValue_ = true;
        return *this;
    }
    JsonWriter& Open(char bracket) {
        Separate();
        Put(bracket);
        afterValue_ = false;
        return *this;
    }
    JsonWriter& Close(char bracket) {
        Put(bracket);
        return Written();
    }
    // Writes the quoted, escaped text, without a comma.
    void Quoted(std::string_view text);

    std::string& out_;
    char buffer_[4096];
    size_t used_ = 0;
    // The last thing written was a value (or the end of one): what follows in the same object or
    // array needs a comma. Not after an opening bracket or a name.
    bool afterValue_ = false;
};

}  // namespace monodar::cli
