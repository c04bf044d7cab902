// DbgPrintEx with the kernel's format conventions, captured for tests and handed to a sink.
#include <cstdarg>
#include <cstdio>

#include "kernel/kx.h"

namespace {

// Guards g_lines and g_sink together. It is not recursive, so nothing that could call back into
// this code may run while it is held.
std::mutex g_mutex;
std::vector<KxDebugLine> g_lines;
std::function<void(const KxDebugLine&)> g_sink;

// The lead byte's high bits give the sequence length and each later byte carries six bits. U+20AC
// takes the three-byte branch and becomes E2 82 AC. A lone surrogate is encoded the same way, so
// D800 gives ED A0 80.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Width is a minimum counted in UTF-8 bytes, and a longer field is kept whole. "ab" at width 5
// gets three spaces, after it when left is set and before it otherwise.
void pad(std::string& out, const std::string& field, int width, bool left) {
  if (static_cast<int>(field.size()) >= width) {
    out += field;
  } else if (left) {
    out += field + std::string(width - field.size(), ' ');
  } else {
    out += std::string(width - field.size(), ' ') + field;
  }
}

// Numeric conversions are rebuilt as a host format and passed to snprintf. Strings are expanded by
// hand, because the kernel's wide text is 16-bit and the host's wchar_t may not be. Each va_arg
// type must match what the caller pushed, or every later argument is misread.
std::string format_v(const char* format, va_list args) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    // The pieces are collected in the order the grammar fixes: flags, width, precision, size,
    // conversion. "%08I64X" yields flags "0", width 8 and Long64, which is rebuilt below as
    // "%08llX".
    std::string flags;
    while (*p == '-' || *p == '0' || *p == '+' || *p == ' ' || *p == '#') flags += *p++;
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    std::string precision;
    if (*p == '.') {
      precision += *p++;
      while (*p >= '0' && *p <= '9') precision += *p++;
    }
    enum { Int, Long64, Short } size = Int;
    bool wide = false;
    // I64 is the Windows spelling of a 64-bit size, so it is folded into the same case as ll.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = Long64;
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      size = Long64;
      p += 2;
    } else if (*p == 'l') {
      ++p;  // 32 bits, as `long` is on Windows
    } else if (*p == 'h') {
      size = Short;
      ++p;
    } else if (*p == 'w') {
      // Only the s conversion looks at this flag. Z takes a counted string with or without the w,
      // so %wZ and %Z give the same text.
      wide = true;
      ++p;
    }
    char conv = *p;
    // A format that ends inside a conversion, such as "50%", must leave the loop here, since the
    // loop's own ++p would step past the terminator.
    if (conv == '\0') break;
    std::string prefix = "%" + flags + (width ? std::to_string(width) : "") + precision;
    char buffer[64];
    switch (conv) {
      case 'd':
      case 'i':
        if (size == Long64) {
          std::snprintf(buffer, sizeof buffer, (prefix + "lld").c_str(), va_arg(args, long long));
        } else {
          std::snprintf(buffer, sizeof buffer, (prefix + "d").c_str(), va_arg(args, int));
        }
        out += buffer;
        break;
      case 'u':
      case 'x':
      case 'X':
        if (size == Long64) {
          std::snprintf(buffer, sizeof buffer, (prefix + "ll" + conv).c_str(), va_arg(args, unsigned long long));
        } else {
          unsigned v = va_arg(args, unsigned);
          // A short is promoted to int when passed through "...", so -1 arrives as FFFFFFFF. The
          // mask makes %hX print FFFF.
          if (size == Short) v &= 0xFFFF;
          std::snprintf(buffer, sizeof buffer, (prefix + conv).c_str(), v);
        }
        out += buffer;
        break;
      case 'c':
        out += static_cast<char>(va_arg(args, int));
        break;
      case 'p':
        out += KxPointerText(va_arg(args, void*));
        break;
      case 's': {
        std::string text;
        if (wide) {
          auto* s = va_arg(args, const char16_t*);
          text = s ? KxUtf8(std::u16string_view(s)) : "(null)";
        } else {
          auto* s = va_arg(args, const char*);
          text = s ? s : "(null)";
        }
        pad(out, text, width, flags.find('-') != std::string::npos);
        break;
      }
      case 'S': {
        auto* s = va_arg(args, const char16_t*);
        out += s ? KxUtf8(std::u16string_view(s)) : "(null)";
        break;
      }
      case 'Z': {
        auto* s = va_arg(args, PCUNICODE_STRING);
        out += s ? KxUtf8(s) : "(null)";
        break;
      }
      default:
        // An unknown letter is echoed after a percent sign, and no argument is consumed for it.
        out += '%';
        out += conv;
        break;
    }
  }
  return out;
}

}  // namespace

// Gives sixteen upper-case digits with no 0x, so columns line up: 0x1000 becomes 0000000000001000
// and null becomes sixteen zeros.
std::string KxPointerText(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buffer;
}

std::string KxUtf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A pair is joined only when a low surrogate follows. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, and the extra ++i skips the second half.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Length is in bytes and the buffer need not be terminated, so the count alone bounds the read.
std::string KxUtf8(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return "";
  return KxUtf8(std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR)));
}

// Expects well-formed UTF-8: the lead byte's high bits alone decide how many continuation bytes
// are folded in.
std::u16string KxUtf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else {
      cp = c & 0x07;
      extra = 3;
    }
    ++i;
    // The size test stops a sequence cut off at the end of the input from reading beyond it.
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    if (cp >= 0x10000) {
      // Reverses the joining in KxUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
      // D83D and lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string KxFormatDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_v(format, args);
  va_end(args);
  return text;
}

// Formats before taking the lock, then records the line whatever its component and level; no
// filtering happens here.
ULONG DbgPrintEx(ULONG component, ULONG level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KxDebugLine line{component, level, format_v(format, args)};
  va_end(args);
  std::function<void(const KxDebugLine&)> sink;
  {
    std::lock_guard lock(g_mutex);
    g_lines.push_back(line);
    // A long-running host would otherwise grow this without bound.
    if (g_lines.size() > 100000) g_lines.erase(g_lines.begin(), g_lines.begin() + 50000);
    // Copying the sink lets it be called after the lock is released, so a sink may itself call
    // KxDebugLines or KxClearDebugLines without deadlock.
    sink = g_sink;
  }
  if (sink) sink(line);
  return 0;
}

std::vector<KxDebugLine> KxDebugLines() {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

std::vector<std::string> KxDebugTexts() {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> texts;
  for (auto& line : g_lines) {
    std::string t = line.text;
    // Drops one trailing newline, so callers can compare text without it; the stored line keeps
    // its newline.
    if (!t.empty() && t.back() == '\n') t.pop_back();
    texts.push_back(std::move(t));
  }
  return texts;
}

void KxClearDebugLines() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

// An empty function turns the sink off. A DbgPrintEx call already past its lock may still run the
// previous sink once.
void KxSetDebugSink(std::function<void(const KxDebugLine&)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}
