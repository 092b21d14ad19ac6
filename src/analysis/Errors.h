#pragma once
// The errors the analysis raises. Their messages are shown to the user word for word.

#include <stdexcept>
#include <string>

namespace monodar {

// A failed file operation, with the run-time's I/O error number (2, 3, 4, 5, 100 or another).
class InOutError : public std::runtime_error {
public:
    explicit InOutError(int code);
    int Code() const noexcept { return code_; }
    // "Datei nicht gefunden", "Ungültiger Dateiname", ..., or "E/A-Fehler n".
    static std::string MessageFor(int code);

private:
    int code_;
};

// Floating-point division by zero: "Gleitkommadivision durch Null".
class ZeroDivideError : public std::runtime_error {
public:
    ZeroDivideError();
};

// A pair count the read buffer cannot hold: "Samples per Point of Analysis must not exceed 2000".
class CountTooLargeError : public std::runtime_error {
public:
    CountTooLargeError();
};

inline constexpr int IoFileNotFound = 2;
inline constexpr int IoPathNotFound = 3;
inline constexpr int IoTooManyOpenFiles = 4;
inline constexpr int IoAccessDenied = 5;
inline constexpr int IoReadPastEnd = 100;

}  // namespace monodar
