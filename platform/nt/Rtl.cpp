// Run-time library routines: counted strings, the Windows printf conversions, DbgPrint, and the one
// translation of NTSTATUS into Win32 errors.

#include "FileSystem.h"
#include <cstdio>
#include <cstring>

#include "KernelInternal.h"

using namespace nt;

// ---------------------------------------------------------------- formatting

namespace {

// Char is the width of both the format and the result: char for DbgPrint and the A routines,
// char16_t for the W ones. Run appends to out without limit, and callers cut the text to a buffer
// afterwards. Width-dependent choices are made with sizeof(Char).
template <class Char>
struct Formatter {
    std::basic_string<Char> out;

    // Widens byte by byte, so byte 0xE9 becomes character 0x00E9. Without the step through
    // unsigned char, a signed char would be sign-extended to 0xFFE9 in a wide result.
    void PutNarrow(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<Char>(static_cast<unsigned char>(s[i])));
    }
    // In a narrow result each character yields exactly one byte: codes below 0x100 keep their
    // value and the rest become '?'. Field widths therefore count the same in both formatters.
    void PutWide(const WCHAR* s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if constexpr (sizeof(Char) == 1) {
                out.push_back(s[i] < 0x100 ? static_cast<char>(s[i]) : '?');
            } else {
                out.push_back(s[i]);
            }
        }
    }
    void Pad(size_t n, Char c) { out.append(n, c); }

    // Parses each conversion in the order flags, width, precision, size prefix, letter. The
    // argument types must match what the format says, since va_arg cannot check them.
    void Run(const Char* f, va_list args) {
        const bool wideFormat = sizeof(Char) == 2;
        while (*f) {
            if (*f != '%') {
                out.push_back(*f++);
                continue;
            }
            ++f;
            if (*f == '%') {
                out.push_back('%');
                ++f;
                continue;
            }
            // Flags may come in any order and repeat. They must be read before the width, because
            // a leading 0 is a flag while a later 0 is a digit: in "%010d" the flag is 0 and the
            // width 10.
            bool left = false, zero = false, plus = false, space = false, alt = false;
            for (;; ++f) {
                if (*f == '-') left = true;
                else if (*f == '0') zero = true;
                else if (*f == '+') plus = true;
                else if (*f == ' ') space = true;
                else if (*f == '#') alt = true;
                else break;
            }
            int width = 0;
            if (*f == '*') {
                // A negative width passed through * means left alignment with the positive width,
                // so "%*d" with -6 acts like "%-6d".
                width = va_arg(args, int);
                if (width < 0) {
                    left = true;
                    width = -width;
                }
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
            }
            // -1 means no precision was given, which differs from 0: "%.d" sets 0. A negative
            // value passed through * also counts as none, as the later tests only ask whether
            // precision is below 0.
            int precision = -1;
            if (*f == '.') {
                ++f;
                precision = 0;
                if (*f == '*') {
                    precision = va_arg(args, int);
                    ++f;
                } else {
                    while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
                }
            }
            // size matters to the integer conversions, narrowArg and wideArg to the string ones.
            // The prefixes h and l set both kinds because the letter they apply to is not known
            // yet.
            enum { Int, Short, Long, LongLong, Size } size = Int;
            bool narrowArg = false, wideArg = false;
            for (;;) {
                if (*f == 'h') {
                    if (f[1] == 'h') ++f;
                    size = Short;
                    narrowArg = true;
                    ++f;
                } else if (*f == 'l') {
                    if (f[1] == 'l') {
                        size = LongLong;
                        ++f;
                    } else {
                        size = Long;
                    }
                    wideArg = true;
                    ++f;
                } else if (*f == 'w') {
                    // w marks a wide argument without touching the integer size; it serves %ws and
                    // %wZ.
                    wideArg = true;
                    ++f;
                } else if (*f == 'I' && f[1] == '6' && f[2] == '4') {
                    size = LongLong;
                    f += 3;
                } else if (*f == 'I' && f[1] == '3' && f[2] == '2') {
                    size = Int;
                    f += 3;
                } else if (*f == 'I' || *f == 'z') {
                    size = Size;
                    ++f;
                } else {
                    break;
                }
            }
            // At the end of the string f stays on the terminator, so the outer loop ends. conv is
            // then 0 and falls to the default case.
            Char conv = *f ? *f++ : Char(0);
            // Writes one finished field, padded to width; a body longer than width is never cut.
            // numeric tells whether the 0 flag may apply, so strings, characters and pointers are
            // padded with spaces.
            auto emit = [&](const std::basic_string<Char>& body, bool numeric) {
                size_t len = body.size();
                // The comparison comes first because width - len is unsigned and would wrap to a
                // huge count for a body longer than the field.
                size_t padding = width > static_cast<int>(len) ? width - len : 0;
                if (left) {
                    out += body;
                    // The - flag wins over 0, since zeros after the digits would change the
                    // number.
                    Pad(padding, ' ');
                } else if (zero && numeric && precision < 0) {
                    // zeros go after a sign or 0x prefix
                    size_t prefix = 0;
                    // Finds how much of the body must stay in front of the zeros. "%08d" with -42
                    // has the body "-42", prefix 1 and padding 5, giving "-0000042". "%#010x" with
                    // 0x1f has prefix 2 and padding 6, giving "0x0000001f".
                    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) prefix = 1;
                    if (body.size() > prefix + 1 && body[prefix] == '0' && (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
                        prefix += 2;
                    out.append(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(prefix));
                    Pad(padding, '0');
                    out.append(body.begin() + static_cast<std::ptrdiff_t>(prefix), body.end());
                } else {
                    Pad(padding, ' ');
                    out += body;
                }
            };
            // A plain cast is enough here, as the callers pass only ASCII: signs, digits and the
            // 0x prefix.
            auto toChars = [](const std::string& s) {
                std::basic_string<Char> r;
                for (char c : s) r.push_back(static_cast<Char>(c));
                return r;
            };
            switch (conv) {
                case 'd':
                case 'i':
                case 'u':
                case 'x':
                case 'X':
                case 'o': {
                    bool isSigned = conv == 'd' || conv == 'i';
                    unsigned long long v;
                    bool negative = false;
                    if (isSigned) {
                        long long s;
                        switch (size) {
                            case LongLong: s = va_arg(args, long long); break;
                            case Size: s = va_arg(args, ptrdiff_t); break;
                            case Short: s = static_cast<short>(va_arg(args, int)); break;
                            default: s = va_arg(args, int); break;  // long is 32 bits on Windows
                        }
                        negative = s < 0;
                        // The magnitude is taken in unsigned arithmetic because the lowest long
                        // long has no positive counterpart, and negating it as signed would
                        // overflow.
                        v = negative ? 0ULL - static_cast<unsigned long long>(s) : static_cast<unsigned long long>(s);
                    } else {
                        switch (size) {
                            case LongLong: v = va_arg(args, unsigned long long); break;
                            case Size: v = va_arg(args, size_t); break;
                            case Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
                            // Long also lands here and reads 32 bits, as in the signed branch. On
                            // a host whose own long is 64 bits, reading a long would not match
                            // what callers written for Windows pass.
                            default: v = va_arg(args, unsigned); break;
                        }
                    }
                    const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                    unsigned base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
                    std::string d;
                    // The body runs at least once so that zero gives "0". Digits come out lowest
                    // first, hence the insertion at the front.
                    do {
                        d.insert(d.begin(), digits[v % base]);
                        v /= base;
                    } while (v);
                    // Precision is the least number of digits and is applied before the sign is
                    // added, so "%.3d" with -5 gives "-005".
                    if (precision >= 0 && static_cast<int>(d.size()) < precision) d.insert(0, precision - d.size(), '0');
                    // Precision 0 prints the value zero as no digits at all, as in C. A width
                    // still pads the empty field.
                    if (precision == 0 && d == "0") d.clear();
                    // A minus comes before the flags, and + wins over space. Unsigned conversions
                    // ignore both flags.
                    std::string sign = negative ? "-" : plus && isSigned ? "+" : space && isSigned ? " " : "";
                    if (alt && base == 16 && !d.empty()) sign += conv == 'X' ? "0X" : "0x";
                    emit(toChars(sign + d), true);
                    break;
                }
                case 'p': {
                    char buf[32];
                    // Pointers are printed in the Windows 64-bit form: 16 upper-case digits
                    // without 0x. uintptr_t is widened first so that the argument matches llX on
                    // every host.
                    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(
                                                                  reinterpret_cast<uintptr_t>(va_arg(args, void*))));
                    emit(toChars(buf), false);
                    break;
                }
                case 'c':
                case 'C': {
                    int c = va_arg(args, int);
                    std::basic_string<Char> body;
                    // A narrow format has one byte for the character, so codes above 0xFF become
                    // '?', as in PutWide.
                    body.push_back(static_cast<Char>(sizeof(Char) == 1 && c > 0xFF ? '?' : c));
                    emit(body, false);
                    break;
                }
                case 's':
                case 'S': {
                    // %s is the format's own width unless h or l/w says otherwise; %S is the other width.
                    bool wide = narrowArg ? false : wideArg ? true : (conv == 's') == wideFormat;
                    // A separate formatter collects the converted text, because emit needs its
                    // final length before it can place the padding.
                    Formatter<Char> piece;
                    if (wide) {
                        const WCHAR* s = va_arg(args, const WCHAR*);
                        // A null string prints as "(null)" instead of being read. Precision then
                        // cuts this text like any other, so "%.3s" gives "(nu".
                        if (!s) s = u"(null)";
                        size_t n = 0;
                        while (s[n] && (precision < 0 || static_cast<int>(n) < precision)) ++n;
                        piece.PutWide(s, n);
                    } else {
                        const char* s = va_arg(args, const char*);
                        if (!s) s = "(null)";
                        size_t n = 0;
                        while (s[n] && (precision < 0 || static_cast<int>(n) < precision)) ++n;
                        piece.PutNarrow(s, n);
                    }
                    emit(piece.out, false);
                    break;
                }
                // %Z takes a pointer to a counted string: ANSI by default, UNICODE_STRING with w
                // or l. The text ends at Length, not at a NUL. A null pointer or null Buffer gives
                // an empty field, still padded to width.
                case 'Z': {
                    Formatter<Char> piece;
                    if (wideArg) {
                        auto* u = va_arg(args, PCUNICODE_STRING);
                        // Length is in bytes, while PutWide counts characters.
                        if (u && u->Buffer) piece.PutWide(u->Buffer, u->Length / sizeof(WCHAR));
                    } else {
                        auto* a = va_arg(args, PCANSI_STRING);
                        if (a && a->Buffer) piece.PutNarrow(a->Buffer, a->Length);
                    }
                    emit(piece.out, false);
                    break;
                }
                default:
                    // An unknown letter is echoed and takes no argument: "%q" prints "%q". A lone
                    // % at the end of the format prints as itself.
                    out.push_back('%');
                    if (conv) out.push_back(conv);
                    break;
            }
        }
    }
};

// Copies text into a buffer of capacity characters, terminator included, and always terminates it
// when it returns success or overflow. With capacity 4, "hello" leaves "hel" and gives
// STATUS_BUFFER_OVERFLOW, which NT_SUCCESS counts as failure although the cut text is usable.
template <class Char>
NTSTATUS CopyOut(Char* dest, size_t capacity, const std::basic_string<Char>& text) {
    // With capacity 0 there is no room even for the terminator, and capacity - 1 below would wrap.
    if (!dest || capacity == 0) return STATUS_INVALID_PARAMETER;
    size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(dest, text.data(), n * sizeof(Char));
    dest[n] = 0;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

namespace nt {
std::string FormatNarrow(const char* format, va_list args) {
    Formatter<char> f;
    f.Run(format, args);
    return f.out;
}
std::u16string FormatWide(const WCHAR* format, va_list args) {
    Formatter<char16_t> f;
    f.Run(format, args);
    return f.out;
}
}  // namespace nt

// The text is complete before pszDest is written. An odd byte count is rounded down to whole
// characters: 7 bytes give capacity 3, so two characters and the terminator.
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    return CopyOut<char16_t>(pszDest, cbDest / sizeof(WCHAR), FormatWide(pszFormat, argList));
}

NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
    return CopyOut<char>(pszDest, cbDest, FormatNarrow(pszFormat, argList));
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS s = RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // Converts the character count to bytes, which the shared routine divides back.
    NTSTATUS s = RtlStringCbVPrintfW(pszDest, cchDest * sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS s = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return s;
}

int swprintf(PWSTR buffer, PCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string text = FormatWide(format, args);
    va_end(args);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<int>(text.size());
}

int _snwprintf(PWSTR buffer, size_t count, PCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    std::u16string text = FormatWide(format, args);
    va_end(args);
    // As the Windows routine: no terminator when the text fills the buffer, -1 when it does not fit.
    size_t n = std::min(text.size(), count);
    // With count 5, "hello" fills the buffer without a terminator and returns 5; "hello!" stores
    // the same five characters and returns -1.
    std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
    if (n < count) buffer[n] = 0;
    return text.size() > count ? -1 : static_cast<int>(text.size());
}

// Gives the length in bytes without the terminator. A string with no terminator within cbMax is
// refused and its length set to 0, which RtlStringCbCatW relies on to reject a bad destination.
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t maxChars = cbMax / sizeof(WCHAR);
    for (size_t i = 0; i < maxChars; ++i) {
        if (psz[i] == 0) {
            if (pcbLength) *pcbLength = i * sizeof(WCHAR);
            return STATUS_SUCCESS;
        }
    }
    if (pcbLength) *pcbLength = 0;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return CopyOut<char16_t>(pszDest, cbDest / sizeof(WCHAR), std::u16string(pszSrc));
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    size_t have = 0;
    if (!NT_SUCCESS(RtlStringCbLengthW(pszDest, cbDest, &have))) return STATUS_INVALID_PARAMETER;
    // Appends over the old terminator with the space that is left. A 12-byte buffer holding "ab"
    // has 4 bytes in use, so 8 remain: three more characters and the terminator. Longer text is
    // cut and reported as overflow.
    return CopyOut<char16_t>(pszDest + have / sizeof(WCHAR), (cbDest - have) / sizeof(WCHAR), std::u16string(pszSrc));
}

size_t wcslen(PCWSTR string) { return std::char_traits<char16_t>::length(string); }

PWSTR wcscpy(PWSTR destination, PCWSTR source) {
    std::memcpy(destination, source, (wcslen(source) + 1) * sizeof(WCHAR));
    return destination;
}

PWSTR wcscat(PWSTR destination, PCWSTR source) {
    wcscpy(destination + wcslen(destination), source);
    return destination;
}

int wcscmp(PCWSTR a, PCWSTR b) {
    while (*a && *a == *b) ++a, ++b;
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

int _wcsicmp(PCWSTR a, PCWSTR b) {
    for (;; ++a, ++b) {
        // Both sides go through the same upper-casing as RtlCompareUnicodeString, so the two agree
        // on which letters match. Equal characters end the loop only at the terminator.
        WCHAR x = RtlUpcaseUnicodeChar(*a), y = RtlUpcaseUnicodeChar(*b);
        if (x != y || !x) return x < y ? -1 : x > y ? 1 : 0;
    }
}

PWSTR wcsstr(PWSTR string, PCWSTR search) {
    std::u16string_view hay(string), needle(search);
    size_t at = hay.find(needle);
    // An empty search string is found at position 0, so string itself is returned, as in C.
    return at == std::u16string_view::npos ? nullptr : string + at;
}

// ---------------------------------------------------------------- counted strings

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    // Nothing is copied: the counted string points at s, which must outlive it. Lengths are in
    // bytes, and only MaximumLength includes the terminator: "ab" gives 4 and 6.
    d->Buffer = const_cast<PWSTR>(s);
    if (s) {
        size_t n = wcslen(s) * sizeof(WCHAR);
        d->Length = static_cast<USHORT>(n);
        d->MaximumLength = static_cast<USHORT>(n + sizeof(WCHAR));
    } else {
        d->Length = d->MaximumLength = 0;
    }
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING d, PCSZ s) { RtlInitString(d, s); }

VOID NTAPI RtlInitString(PSTRING d, PCSZ s) {
    d->Buffer = const_cast<PCHAR>(s);
    if (s) {
        size_t n = std::strlen(s);
        d->Length = static_cast<USHORT>(n);
        d->MaximumLength = static_cast<USHORT>(n + 1);
    } else {
        d->Length = d->MaximumLength = 0;
    }
}

// Copies what fits and reports nothing. With MaximumLength 4, "abc" becomes "ab" with Length 4 and
// no terminator, so readers must go by Length.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || !s->Buffer) {
        d->Length = 0;
        return;
    }
    USHORT n = std::min(s->Length, d->MaximumLength);
    std::memcpy(d->Buffer, s->Buffer, n);
    d->Length = n;
    if (n + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || s->Length == 0) return STATUS_SUCCESS;
    // The sum is computed as int, so two USHORT lengths cannot wrap past the check. On failure the
    // destination is left unchanged; nothing is appended in part.
    if (d->Length + s->Length > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // memmove allows for source and destination sharing a buffer, as when a string is appended to
    // itself.
    std::memmove(reinterpret_cast<PUCHAR>(d->Buffer) + d->Length, s->Buffer, s->Length);
    d->Length = static_cast<USHORT>(d->Length + s->Length);
    if (d->Length + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[d->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s) {
    if (!s) return STATUS_SUCCESS;
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return RtlAppendUnicodeStringToString(d, &u);
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c) {
    // Covers ASCII and the Latin-1 letters, whose cases lie 0x20 apart: 0xE9 becomes 0xC9. 0xF7 is
    // the division sign and must not turn into 0xD7, the multiplication sign. Other characters
    // come back unchanged, so callers compare them with case.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 0x20);
    return c;
}

// Compares by Length, so embedded NULs count as characters. The result is the difference at the
// first mismatch, or else of the lengths: "ab" against "abcd" gives -2.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(na, nb); ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Differing lengths settle the matter without reading the buffers; upper-casing here never
    // changes a length.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate) {
    size_t bytes = s->Length * sizeof(WCHAR);
    // The byte count with terminator must fit a USHORT. 32766 characters need 65534 bytes and
    // pass; 32767 need 65536 and are refused.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
    if (allocate) {
        // An allocated buffer belongs to the caller, who releases it with RtlFreeUnicodeString.
        d->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x55737472));
        if (!d->Buffer) return STATUS_NO_MEMORY;
        d->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Each byte becomes the character of the same code. The unsigned cast keeps bytes from 0x80 up
    // from being sign-extended.
    for (USHORT i = 0; i < s->Length; ++i) d->Buffer[i] = static_cast<unsigned char>(s->Buffer[i]);
    d->Length = static_cast<USHORT>(bytes);
    // A caller's buffer may be filled exactly, and then gets no terminator. An allocated one
    // always has room for it.
    if (bytes + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[s->Length] = 0;
    return STATUS_SUCCESS;
}

// The reverse of RtlAnsiStringToUnicodeString, one byte per character. Characters above 0xFF
// become '?', so a round trip does not restore them. An allocated buffer is released with
// RtlFreeAnsiString.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
    size_t chars = s->Length / sizeof(WCHAR);
    if (allocate) {
        d->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, chars + 1, 0x41737472));
        if (!d->Buffer) return STATUS_NO_MEMORY;
        d->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (chars > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) d->Buffer[i] = s->Buffer[i] < 0x100 ? static_cast<char>(s->Buffer[i]) : '?';
    d->Length = static_cast<USHORT>(chars);
    if (chars < d->MaximumLength) d->Buffer[chars] = 0;
    return STATUS_SUCCESS;
}

// Only for buffers that came from the pool, such as those allocated by
// RtlAnsiStringToUnicodeString, not for strings set by RtlInitUnicodeString. Clearing the fields
// makes a second call do nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING u) {
    if (u->Buffer) ExFreePool(u->Buffer);
    u->Buffer = nullptr;
    u->Length = u->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING a) {
    if (a->Buffer) ExFreePool(a->Buffer);
    a->Buffer = nullptr;
    a->Length = a->MaximumLength = 0;
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING s) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    std::u16string d;
    do {
        d.insert(d.begin(), static_cast<char16_t>(u"0123456789ABCDEF"[value % base]));
        value /= base;
    } while (value);
    size_t bytes = d.size() * sizeof(WCHAR);
    // Room for the terminator is required although Length leaves it out: 255 in base 16 gives "FF"
    // with Length 4 and needs a MaximumLength of 6. On failure s is untouched.
    if (bytes + sizeof(WCHAR) > s->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(s->Buffer, d.c_str(), bytes + sizeof(WCHAR));
    s->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value) {
    std::u16string text = ToU16(s);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // The sign is read before any base prefix, so "-0x1F" is accepted in that order.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (base == 0) {
        base = 10;
        if (i + 1 < text.size() && text[i] == '0') {
            char16_t p = text[i + 1];
            // Prefixes are recognised only when base is 0. With base 16 given, "0x1F" stops at the
            // x and yields 0.
            if (p == 'x' || p == 'X') base = 16, i += 2;
            else if (p == 'o' || p == 'O') base = 8, i += 2;
            else if (p == 'b' || p == 'B') base = 2, i += 2;
        }
    }
    ULONG v = 0;
    for (; i < text.size(); ++i) {
        char16_t c = text[i];
        // Characters that are no hex digit get 99, above the bases 2 to 16, and so end the number.
        // Trailing text is ignored, and a string without digits gives 0 with success. Values
        // beyond 32 bits wrap.
        ULONG d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) break;
        v = v * base + d;
    }
    *value = negative ? 0u - v : v;
    return STATUS_SUCCESS;
}

// Returns the count of equal leading bytes, not an order as memcmp does. The blocks are equal when
// the result is length, so 0 means that the first byte differs or length is 0.
SIZE_T NTAPI RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T length) {
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) ++i;
    return i;
}

// ---------------------------------------------------------------- debugging

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = FormatNarrow(Format, args);
    va_end(args);
    // The text is passed on fully formatted, so its length is not bound by a fixed buffer here.
    K().system.DebugOutput(text);
    return STATUS_SUCCESS;
}

// The component and level are ignored: messages are not filtered by them.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = FormatNarrow(Format, args);
    va_end(args);
    K().system.DebugOutput(text);
    return STATUS_SUCCESS;
}

// Writes a line to the debug output in place of raising a breakpoint exception.
VOID NTAPI DbgBreakPoint() { K().system.DebugOutput("*** DbgBreakPoint\n"); }

VOID NTAPI RtlAssert(PVOID failed, PVOID file, ULONG line, PCHAR message) {
    // message may be null and is then left out; failed and file are used as C strings and must be
    // valid.
    K().Fault(std::string("assertion failed: ") + static_cast<const char*>(failed) + " at " +
              static_cast<const char*>(file) + ":" + std::to_string(line) + (message ? std::string(" ") + message : ""));
}

// ---------------------------------------------------------------- status translation

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status) {
    // One table for the whole machine: the user-mode file API needs it too.
    return win32::Win32ErrorFromStatus(status);
}

// ---------------------------------------------------------------- names for logs

namespace nt {

// The table is indexed by the function code, so its order is part of its meaning. Codes above
// IRP_MJ_MAXIMUM_FUNCTION get their decimal number instead.
std::string MajorFunctionName(UCHAR major) {
    static const char* kNames[] = {"IRP_MJ_CREATE", "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE", "IRP_MJ_READ",
                                   "IRP_MJ_WRITE", "IRP_MJ_QUERY_INFORMATION", "IRP_MJ_SET_INFORMATION",
                                   "IRP_MJ_QUERY_EA", "IRP_MJ_SET_EA", "IRP_MJ_FLUSH_BUFFERS",
                                   "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
                                   "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
                                   "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN", "IRP_MJ_LOCK_CONTROL",
                                   "IRP_MJ_CLEANUP", "IRP_MJ_CREATE_MAILSLOT", "IRP_MJ_QUERY_SECURITY",
                                   "IRP_MJ_SET_SECURITY", "IRP_MJ_POWER", "IRP_MJ_SYSTEM_CONTROL",
                                   "IRP_MJ_DEVICE_CHANGE", "IRP_MJ_QUERY_QUOTA", "IRP_MJ_SET_QUOTA", "IRP_MJ_PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? kNames[major] : "IRP_MJ_" + std::to_string(major);
}

// Minor codes have meaning only together with their major code, so each major has its own table:
// minor 2 is IRP_MN_REMOVE_DEVICE under PNP but IRP_MN_SET_POWER under POWER.
std::string MinorFunctionName(UCHAR major, UCHAR minor) {
    if (major == IRP_MJ_PNP) {
        // "IRP_MN_0x0E" holds the place of a code without a name; removing it would shift every
        // later name by one.
        static const char* kNames[] = {"IRP_MN_START_DEVICE", "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE",
                                       "IRP_MN_CANCEL_REMOVE_DEVICE", "IRP_MN_STOP_DEVICE", "IRP_MN_QUERY_STOP_DEVICE",
                                       "IRP_MN_CANCEL_STOP_DEVICE", "IRP_MN_QUERY_DEVICE_RELATIONS",
                                       "IRP_MN_QUERY_INTERFACE", "IRP_MN_QUERY_CAPABILITIES", "IRP_MN_QUERY_RESOURCES",
                                       "IRP_MN_QUERY_RESOURCE_REQUIREMENTS", "IRP_MN_QUERY_DEVICE_TEXT",
                                       "IRP_MN_FILTER_RESOURCE_REQUIREMENTS", "IRP_MN_0x0E", "IRP_MN_READ_CONFIG",
                                       "IRP_MN_WRITE_CONFIG", "IRP_MN_EJECT", "IRP_MN_SET_LOCK", "IRP_MN_QUERY_ID",
                                       "IRP_MN_QUERY_PNP_DEVICE_STATE", "IRP_MN_QUERY_BUS_INFORMATION",
                                       "IRP_MN_DEVICE_USAGE_NOTIFICATION", "IRP_MN_SURPRISE_REMOVAL",
                                       "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"};
        if (minor < std::size(kNames)) return kNames[minor];
    }
    if (major == IRP_MJ_POWER) {
        static const char* kNames[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                       "IRP_MN_QUERY_POWER"};
        if (minor < std::size(kNames)) return kNames[minor];
    }
    // Reached for other major codes and for minors past the end of a table, such as PNP minor
    // 0x20, which gives "IRP_MN_32".
    return "IRP_MN_" + std::to_string(minor);
}

}  // namespace nt
