#include "cli/Selection.h"

#include "cli/Names.h"
#include "cli/Options.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>

namespace monodar::cli {

std::vector<Input> KeepShard(const std::vector<Input>& inputs, unsigned index, unsigned count) {
    std::vector<Input> kept;
    kept.reserve(inputs.size() / count + 1);
    for (size_t k = index - 1; k < inputs.size(); k += count) kept.push_back(inputs[k]);
    return kept;
}

std::optional<ShardChoice> ParseShard(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto count = StrictNumber(text.substr(slash + 1), 1, MaxShards);
    if (!count) return std::nullopt;
    const auto index = StrictNumber(text.substr(0, slash), 1, *count);
    if (!index) return std::nullopt;
    return ShardChoice{*index, *count};
}

std::string DoneList::Key(const std::string& nameOrBytes, bool bytes, const FileStamp& stamp) {
    // The name last: it may hold any byte, the numbers before it cannot be confused with it.
    return (bytes ? "b " : "f ") + std::to_string(stamp.SizeBytes) + " " + std::to_string(stamp.MtimeNs) +
           " " + nameOrBytes;
}

namespace {

// One line of an earlier output at a time, fed byte by byte, held in no buffer: a JSON
// validator with a bounded stack that keeps, of the top-level object, only the fields
// DoneList needs. Memory is what those fields hold (names up to MaxName bytes), however long
// the line.
class DoneLineScanner {
public:
    // What one line said; valid only when the line was one whole JSON object.
    struct Fields {
        bool HasFile = false, HasBytes = false, HasSize = false, HasMtime = false, HasStream = false;
        std::string File, Bytes;
        uint64_t Size = 0, Stream = 0;
        int64_t Mtime = 0;
        bool ResultOk = false;  // "result" is a string other than "error"
        bool MonoChannel = false, Wrote = false, NotWritten = false;
    };

    // Feeds one byte of the line (never the '\n').
    void Put(unsigned char c) {
        if (bad_) return;
        if (!Step(c)) bad_ = true;
    }

    // The line is complete: its fields when it was one JSON object, else nullptr. Ready for the
    // next line.
    const Fields* End() {
        const bool object = !bad_ && state_ == State::Done && topObject_;
        Fields fields = std::move(fields_);
        *this = DoneLineScanner();
        last_ = std::move(fields);
        return object ? &last_ : nullptr;
    }

private:
    static constexpr size_t MaxDepth = 64;    // our own objects nest three deep
    static constexpr size_t MaxName = 65536;  // longer than any path the system opens
    static constexpr size_t MaxKey = 16;      // longer keys are none of ours
    static constexpr size_t MaxNumber = 24;   // digits of an int64 or uint64, and a sign

    enum class State {
        Value,       // a value comes (after '[', ':', ',' in an array, or at the start)
        ValueOrEnd,  // after '['
        KeyOrEnd,    // after '{'
        Key,         // after ',' in an object
        Colon,       // after a key
        After,       // after a value: ',' or the container's end
        String,
        Escape,
        Unicode,
        Number,
        Literal,
        Done,  // the top-level value is complete: only whitespace may follow
    };
    // What the string being read is: a key of the top-level object, a value kept, or neither.
    enum class Capture { None, Key, File, Bytes, Result };

    static bool Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

    bool Step(unsigned char c) {
        switch (state_) {
            case State::Value:
            case State::ValueOrEnd:
                if (Space(c)) return true;
                if (state_ == State::ValueOrEnd && c == ']') return Close('a');
                return BeginValue(c);
            case State::KeyOrEnd:
            case State::Key:
                if (Space(c)) return true;
                if (state_ == State::KeyOrEnd && c == '}') return Close('o');
                if (c != '"') return false;
                BeginString(depth_ == 1 ? Capture::Key : Capture::None);
                stringIsKey_ = true;
                return true;
            case State::Colon:
                if (Space(c)) return true;
                if (c != ':') return false;
                state_ = State::Value;
                return true;
            case State::After:
                if (Space(c)) return true;
                if (c == ',') {
                    state_ = stack_[depth_ - 1] == 'o' ? State::Key : State::Value;
                    return true;
                }
                if (c == '}' || c == ']') return Close(c == '}' ? 'o' : 'a');
                return false;
            case State::String:
                return StringByte(c);
            case State::Escape:
                return EscapeByte(c);
            case State::Unicode:
                return UnicodeByte(c);
            case State::Number:
                if (Space(c) || c == ',' || c == '}' || c == ']') {
                    if (!EndNumber()) return false;
                    if (depth_ == 0) {
                        state_ = State::Done;
                        return Space(c);
                    }
                    state_ = State::After;
                    return Step(c);
                }
                return NumberByte(c);
            case State::Literal:
                if (c != literal_[literalAt_]) return false;
                if (literal_[++literalAt_] == '\0') ValueEnded();
                return true;
            case State::Done:
                return Space(c);
        }
        return false;
    }

    bool BeginValue(unsigned char c) {
        // The top-level object's field values that are kept.
        const bool field = depth_ == 1;
        if (field) {
            fields_.MonoChannel |= key_ == "monoChannel";
            fields_.Wrote |= key_ == "wrote";
            fields_.NotWritten |= key_ == "notWritten";
        }
        switch (c) {
            case '{':
            case '[':
                if (depth_ == 0) topObject_ = c == '{';
                if (depth_ >= MaxDepth) return false;
                stack_[depth_++] = char(c == '{' ? 'o' : 'a');
                state_ = c == '{' ? State::KeyOrEnd : State::ValueOrEnd;
                return true;
            case '"':
                BeginString(!field                ? Capture::None
                            : key_ == "file"      ? Capture::File
                            : key_ == "fileBytes" ? Capture::Bytes
                            : key_ == "result"    ? Capture::Result
                                                  : Capture::None);
                stringIsKey_ = false;
                return true;
            case 't':
            case 'f':
            case 'n':
                literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
                literalAt_ = 1;
                state_ = State::Literal;
                return true;
            default:
                if (c != '-' && (c < '0' || c > '9')) return false;
                number_.clear();
                numberState_ = 0;
                state_ = State::Number;
                return NumberByte(c);
        }
    }

    bool Close(char kind) {
        if (depth_ == 0 || stack_[depth_ - 1] != kind) return false;
        --depth_;
        ValueEnded();
        return true;
    }

    void ValueEnded() { state_ = depth_ == 0 ? State::Done : State::After; }

    void BeginString(Capture capture) {
        capture_ = capture;
        text_.clear();
        utf8Need_ = 0;
        state_ = State::String;
    }

    void Keep(unsigned char c) {
        const size_t limit = capture_ == Capture::Key      ? MaxKey + 1
                             : capture_ == Capture::Result ? 8
                                                           : MaxName + 1;
        if (capture_ != Capture::None && text_.size() < limit) text_ += char(c);
    }

    bool StringByte(unsigned char c) {
        if (utf8Need_ > 0) {  // a continuation byte, within the bounds its lead byte allows
            if (c < utf8Low_ || c > utf8High_) return false;
            utf8Low_ = 0x80;
            utf8High_ = 0xBF;
            --utf8Need_;
            Keep(c);
            return true;
        }
        if (high_ != 0 && c != '\\') return false;  // a high surrogate's low half must follow
        if (c == '"') return StringEnded();
        if (c == '\\') {
            state_ = State::Escape;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            utf8Low_ = 0x80;
            utf8High_ = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                utf8Need_ = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                utf8Need_ = 2;
                if (c == 0xE0) utf8Low_ = 0xA0;
                if (c == 0xED) utf8High_ = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                utf8Need_ = 3;
                if (c == 0xF0) utf8Low_ = 0x90;
                if (c == 0xF4) utf8High_ = 0x8F;
            } else {
                return false;
            }
        }
        Keep(c);
        return true;
    }

    bool EscapeByte(unsigned char c) {
        static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        state_ = State::String;
        if (high_ != 0 && c != 'u') return false;
        if (c == 'u') {
            state_ = State::Unicode;
            hexAt_ = 0;
            code_ = 0;
            return true;
        }
        const size_t at = from.find(char(c));
        if (at == std::string_view::npos) return false;
        Keep(static_cast<unsigned char>(to[at]));
        return true;
    }

    bool UnicodeByte(unsigned char c) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return false;
        code_ = code_ * 16 + unsigned(d);
        if (++hexAt_ < 4) return true;
        state_ = State::String;
        if (high_ != 0) {  // the second half of a surrogate pair must follow at once
            if (code_ < 0xDC00 || code_ > 0xDFFF) return false;
            const unsigned cp = 0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00);
            high_ = 0;
            return KeepCodePoint(cp);
        }
        if (code_ >= 0xDC00 && code_ <= 0xDFFF) return false;
        if (code_ >= 0xD800 && code_ <= 0xDBFF) {
            high_ = code_;
            return true;
        }
        return KeepCodePoint(code_);
    }

    bool KeepCodePoint(unsigned cp) {
        if (cp < 0x80) {
            Keep(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            Keep(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            Keep(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            Keep(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            Keep(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            Keep(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            Keep(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            Keep(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            Keep(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            Keep(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
        return true;
    }

    bool StringEnded() {
        if (utf8Need_ > 0 || high_ != 0) return false;
        if (stringIsKey_) {
            if (capture_ == Capture::Key) key_ = text_.size() > MaxKey ? std::string() : text_;
            state_ = State::Colon;
            return true;
        }
        switch (capture_) {
            case Capture::File:
                fields_.HasFile = text_.size() <= MaxName;
                fields_.File = fields_.HasFile ? std::move(text_) : std::string();
                break;
            case Capture::Bytes:
                fields_.HasBytes = text_.size() <= MaxName;
                fields_.Bytes = fields_.HasBytes ? std::move(text_) : std::string();
                break;
            case Capture::Result:
                fields_.ResultOk = text_ != "error";
                break;
            case Capture::Key:
            case Capture::None:
                break;
        }
        ValueEnded();
        return true;
    }

    // JSON number grammar, as states: 0 start, 1 after '-', 2 a lone 0, 3 integer digits,
    // 4 after '.', 5 fraction digits, 6 after 'e', 7 after the exponent's sign, 8 exponent digits.
    bool NumberByte(unsigned char c) {
        const bool digit = c >= '0' && c <= '9';
        switch (numberState_) {
            case 0:
                numberState_ = c == '-' ? 1 : c == '0' ? 2 : 3;
                break;
            case 1:
                if (!digit) return false;
                numberState_ = c == '0' ? 2 : 3;
                break;
            case 2:
            case 3:
                if (digit && numberState_ == 3) break;
                if (c == '.')
                    numberState_ = 4, integral_ = false;
                else if (c == 'e' || c == 'E')
                    numberState_ = 6, integral_ = false;
                else
                    return false;
                break;
            case 4:
            case 5:
                if (digit)
                    numberState_ = 5;
                else if (numberState_ == 5 && (c == 'e' || c == 'E'))
                    numberState_ = 6;
                else
                    return false;
                break;
            case 6:
                if (!digit && c != '+' && c != '-') return false;
                numberState_ = digit ? 8 : 7;
                break;
            case 7:
            case 8:
                if (!digit) return false;
                numberState_ = 8;
                break;
        }
        if (number_.size() <= MaxNumber) number_ += char(c);
        return true;
    }

    bool EndNumber() {
        if (numberState_ != 2 && numberState_ != 3 && numberState_ != 5 && numberState_ != 8) return false;
        if (depth_ == 1 && integral_ && number_.size() <= MaxNumber) {
            const bool negative = number_[0] == '-';
            const std::string_view digits = std::string_view(number_).substr(negative ? 1 : 0);
            uint64_t value = 0;
            bool fits = true;
            for (const char d : digits) {
                const auto digit = uint64_t(d - '0');
                fits &= value <= (UINT64_MAX - digit) / 10;
                value = value * 10 + digit;
            }
            if (fits && key_ == "sizeBytes" && !negative) {
                fields_.HasSize = true;
                fields_.Size = value;
            }
            if (fits && key_ == "stream" && !negative) {
                fields_.HasStream = true;
                fields_.Stream = value;
            }
            if (fits && key_ == "mtimeNs" && value <= uint64_t(INT64_MAX)) {
                fields_.HasMtime = true;
                fields_.Mtime = negative ? -int64_t(value) : int64_t(value);
            }
        }
        integral_ = true;
        return true;
    }

    State state_ = State::Value;
    char stack_[MaxDepth] = {};
    size_t depth_ = 0;
    bool topObject_ = false;
    bool bad_ = false;
    bool stringIsKey_ = false;  // the string being read is a key
    std::string key_;           // the top-level key whose value comes
    Capture capture_ = Capture::None;
    std::string text_;  // the string being kept
    int utf8Need_ = 0;
    unsigned char utf8Low_ = 0x80, utf8High_ = 0xBF;
    int hexAt_ = 0;
    unsigned code_ = 0, high_ = 0;
    std::string number_;
    int numberState_ = 0;
    bool integral_ = true;
    const char* literal_ = "";
    int literalAt_ = 0;
    Fields fields_, last_;
};

}  // namespace

std::optional<DoneList> DoneList::Read(const std::string& path, std::string& error, bool needCopies) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno ? errno : ENOENT);
        return std::nullopt;
    }
    DoneList list;
    DoneLineScanner scanner;
    // The lines of one file and stamp that follow each other, their streams in rising order, are
    // one run's report of it (one line per stream): it is done when all of them are. A later
    // run's lines of it are a group of their own, so a file that failed once and was done by a
    // resume counts as done, even where the stopped run's last line and the resume's first are
    // both of it (a line without a stream, or a stream not above the one before, begins a report).
    std::string groupKey;
    bool inGroup = false, groupFailed = false;
    std::optional<uint64_t> groupStream;  // the stream of the group's last line
    auto endGroup = [&] {
        if (inGroup && !groupFailed) list.done_.insert(std::move(groupKey));
        inGroup = false;
    };
    auto line = [&] {
        const DoneLineScanner::Fields* f = scanner.End();
        if (!f || !f->HasSize || !f->HasMtime) return;
        const FileStamp stamp{f->Size, f->Mtime};
        std::string key;
        if (f->HasBytes)
            key = Key(f->Bytes, true, stamp);
        else if (f->HasFile)
            key = Key(f->File, false, stamp);
        else
            return;
        // A copy the verdict asked for and did not get (an error, a full disk, an existing
        // file, a dry run) leaves the file to do; so does, for a run that writes copies, an
        // object that says nothing of one.
        const bool copyMissing = f->MonoChannel && !f->Wrote;
        const bool silentOnCopies = needCopies && !f->Wrote && !f->NotWritten;
        const bool sameReport =
            inGroup && key == groupKey && groupStream && f->HasStream && f->Stream > *groupStream;
        if (!sameReport) {
            endGroup();
            groupKey = std::move(key);
            inGroup = true;
            groupFailed = false;
        }
        groupStream = f->HasStream ? std::optional<uint64_t>(f->Stream) : std::nullopt;
        groupFailed |= !f->ResultOk || copyMissing || silentOnCopies;
    };
    std::vector<char> chunk(65536);
    while (in) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        const auto got = size_t(in.gcount());
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n')
                line();
            else
                scanner.Put(static_cast<unsigned char>(chunk[i]));
        }
    }
    if (in.bad()) {
        error = std::strerror(errno ? errno : EIO);
        return std::nullopt;
    }
    scanner.End();  // a last line without its "\n": cut short by an interrupted run
    endGroup();
    return list;
}

bool DoneList::Contains(const std::string& file, const FileStamp& stamp) const {
    const std::string key =
        IsValidUtf8(file) ? Key(file, false, stamp) : Key(EscapedBytes(file), true, stamp);
    return done_.count(key) > 0;
}

}  // namespace monodar::cli
