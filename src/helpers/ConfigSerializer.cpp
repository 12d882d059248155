/*
 * Saves and loads settings as JSON-like text, driven by the fields that a derived class declares
 * in structure(). Saving runs structure() once, and each def() prints its key and value. Loading
 * lets Context::readNext() take the text apart one character at a time, while loadSerial() tracks
 * the nesting level and runs structure() again for each completed value, so that the def() whose
 * key matches stores it. The shared Context is attached only during a load or save, and nested
 * objects borrow it from their parent; without it def() does nothing.
 */
#include "ConfigSerializer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TxtDataHelpers.h"
#include "Utils.h"

namespace {

// Reader states.
constexpr uint8_t MODE_START = 0;
constexpr uint8_t MODE_KEY = 1;
constexpr uint8_t MODE_VALUE = 2;
constexpr uint8_t MODE_QUOTED = 3;
constexpr uint8_t MODE_ESCAPE = 4;
constexpr uint8_t MODE_AFTER_VALUE = 5;
constexpr uint8_t MODE_AFTER_CLOSE = 7;

// One byte of each buffer is kept for the terminating NUL, giving 15 key characters and 127 value
// characters.
constexpr int MAX_KEY_CHARS = ConfigSerializer::KEY_BYTES - 1;
constexpr int MAX_TOKEN_CHARS = ConfigSerializer::TOKEN_BYTES - 1;

bool isSpace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Digits are not key characters, so a field declared as "sf2" would be written but fail as a
// syntax error when read.
bool isKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Covers numbers and words such as true, false and nan. Upper case and "+" are left out: 1e5 is
// accepted, 1E5 is a syntax error.
bool isBareChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
}

// Narrowing that cannot overflow: magnitudes beyond float range become infinities, as a
// hardware conversion would.
float toFloat(double d) {
    // The limit is the largest finite float; casting a larger double would be undefined. NaN fails
    // both comparisons and passes through the cast.
    if (d > 3.4028234663852886e38) return INFINITY;
    if (d < -3.4028234663852886e38) return -INFINITY;
    return float(d);
}

}  // namespace

ConfigSerializer::Context::Context(Stream &f, OP op)
    : success(true),
      _f(f),
      _op(op),
      rd_len(0),
      rd_mode(MODE_START),
      pending(0),
      rd_buf{},
      _keys{} {}

void ConfigSerializer::Context::setKey(int level, const char *key) {
    if (level < 0 || level >= MAX_LEVELS) return;
    StrHelper::strncpy(_keys[level], key, KEY_BYTES);
}

// Compares one level only. The enclosing keys were compared by the parents' def() calls, which run
// a nested structure() only on a match.
bool ConfigSerializer::Context::keyMatch(int level, const char *key) const {
    if (level < 0 || level >= MAX_LEVELS) return false;
    return std::strcmp(_keys[level], key) == 0;
}

// Collects a key up to its colon. White space is accepted only before the first character, so "sf
// :" is an error, as are an empty key and a sixteenth character. Resetting rd_len leaves the text
// in rd_buf, where getToken() finds it until the next token starts.
int ConfigSerializer::Context::inKey(char c) {
    if (c == ':' && rd_len > 0) {
        rd_buf[rd_len] = 0;
        rd_len = 0;
        rd_mode = MODE_VALUE;
        return KEY;
    }
    if (isSpace(c) && rd_len == 0) return CONSUMED;
    if (isKeyChar(c) && rd_len < MAX_KEY_CHARS) {
        rd_buf[rd_len++] = c;
        return CONSUMED;
    }
    return SYNTAX_ERROR;
}

int ConfigSerializer::Context::readNext() {
    char c;
    // A character put back by an unquoted value is handled before anything more is read from the
    // stream.
    if (pending != 0) {
        c = pending;
        pending = 0;
    } else {
        if (_f.available() <= 0) return END;
        int r = _f.read();
        if (r < 0) return END;
        c = char(r);
    }

    switch (rd_mode) {
        case MODE_START:
            if (c == '{') {
                rd_mode = MODE_KEY;
                return OPEN;
            }
            return isSpace(c) ? CONSUMED : SYNTAX_ERROR;

        case MODE_KEY:
            return inKey(c);

        case MODE_VALUE:
            // Spaces, a quote or an opening brace have their special meaning only before the first
            // character of a value.
            if (rd_len == 0) {
                if (isSpace(c)) return CONSUMED;
                if (c == '"') {
                    rd_mode = MODE_QUOTED;
                    return CONSUMED;
                }
                if (c == '{') {
                    rd_mode = MODE_KEY;
                    return OPEN;
                }
            }
            if (isBareChar(c) && rd_len < MAX_TOKEN_CHARS) {
                rd_buf[rd_len++] = c;
                return CONSUMED;
            }
            // An unquoted value ends only at the character after it, which still has its own
            // meaning. It is kept in pending and read again in MODE_AFTER_VALUE, so "8}" yields
            // VALUE and then CLOSE. A missing value, as in "sf:,", falls through to the error.
            if (rd_len > 0 && (c == ',' || c == '}' || isSpace(c))) {
                pending = c;
                rd_buf[rd_len] = 0;
                rd_len = 0;
                rd_mode = MODE_AFTER_VALUE;
                return VALUE;
            }
            return SYNTAX_ERROR;

        case MODE_QUOTED:
            // Tested before the length limit, so a text of exactly 127 characters can still be
            // closed. An empty string is a valid value.
            if (c == '"') {
                rd_buf[rd_len] = 0;
                rd_len = 0;
                rd_mode = MODE_AFTER_VALUE;
                return VALUE;
            }
            if (c == '\\') {
                rd_mode = MODE_ESCAPE;
                return CONSUMED;
            }
            if (rd_len < MAX_TOKEN_CHARS) {
                rd_buf[rd_len++] = c;
                return CONSUMED;
            }
            return SYNTAX_ERROR;

        case MODE_ESCAPE:
            if (rd_len >= MAX_TOKEN_CHARS) return SYNTAX_ERROR;
            if (c == 'n') {
                c = '\n';
            } else if (c == 'r') {
                c = '\r';
            } else if (c != '"' && c != '\\' && c != '/') {
                return SYNTAX_ERROR;
            }
            rd_buf[rd_len++] = c;
            rd_mode = MODE_QUOTED;
            return CONSUMED;

        case MODE_AFTER_VALUE:
            if (c == ',') {
                rd_mode = MODE_KEY;
                return CONSUMED;
            }
            if (c == '}') {
                rd_mode = MODE_AFTER_CLOSE;
                return CLOSE;
            }
            return isSpace(c) ? CONSUMED : SYNTAX_ERROR;

        case MODE_AFTER_CLOSE:
            // Several objects may close in a row. A comma after a closed object is optional, since
            // a key may follow directly, and white space after the last brace is consumed by
            // inKey().
            if (c == '}') return CLOSE;
            if (c == ',') {
                rd_mode = MODE_KEY;
                return CONSUMED;
            }
            return inKey(c);
    }
    return SYNTAX_ERROR;
}

bool ConfigSerializer::saveSerial(Stream &stream) {
    Context ctx(stream, WRITE);
    _context = &ctx;
    stream.print('{');
    _first = true;
    structure();
    if (stream.print('}') != 1) ctx.success = false;
    _context = nullptr;
    return ctx.success;
}

// For {radio:{sf:8}} the first brace makes the level 1, "radio" is stored as key 1, the second
// brace makes it 2 and "sf" becomes key 2. The value 8 then runs structure() at depth 1, where the
// nested def() for "radio" matches and passes on to depth 2, where "sf" takes the value.
bool ConfigSerializer::loadSerial(Stream &stream) {
    Context ctx(stream, READ);
    _context = &ctx;
    int level = 0;
    int r;
    while ((r = ctx.readNext()) > 0) {
        if (r == Context::KEY) {
            ctx.setKey(level, ctx.getToken());
        } else if (r == Context::VALUE) {
            _depth = 1;
            structure();
        } else if (r == Context::OPEN) {
            // Level 0 is outside the outermost brace, which leaves levels 1 to 7 for objects.
            // Leaving the loop here keeps r at OPEN, so the load is reported as failed.
            if (level >= MAX_LEVELS - 1) break;
            level++;
        } else if (r == Context::CLOSE) {
            if (level <= 0) break;
            level--;
        }
    }
    // A text that ends inside an open object fails here, although its completed values are already
    // applied. An empty stream ends at level 0 and counts as success, with no field changed.
    if (r != Context::END || level != 0) ctx.success = false;
    _context = nullptr;
    return ctx.success;
}

// Each object has its own _first, so a nested object starts without a comma and the parent's
// sequence carries on after it.
void ConfigSerializer::writeComma() {
    if (!_first) _context->file().print(',');
    _first = false;
}

bool ConfigSerializer::begin(const char *key) {
    if (_context == nullptr) return false;
    if (_context->op() == READ) return _context->keyMatch(_depth, key);
    writeComma();
    _context->file().print(key);
    _context->file().print(':');
    return true;
}

void ConfigSerializer::writeNumber(const char *text) {
    _context->file().print(text);
}

// Prints without an exponent and with a fixed number of decimals, except that zero becomes a plain
// "0".
void ConfigSerializer::writeFixed(double value, int decimals) {
    Stream &f = _context->file();
    if (value == 0) {
        f.print('0');
        return;
    }
    if (std::isnan(value)) {
        f.print("nan");
        return;
    }
    if (std::isinf(value)) {
        f.print("inf");
        return;
    }
    double x = std::fabs(value);
    // Keeps the whole part within uint32_t, even after the rounding below; a larger value would
    // make the cast undefined.
    if (x > 4294967040.0) {
        f.print("ovf");
        return;
    }
    if (value < 0) f.print('-');
    // Adding half of the last decimal first turns the cutting of digits into rounding and lets a
    // carry reach the whole part: with 4 decimals 1.99996 becomes 2.00001 and prints as 2.0000.
    x += 0.5 * std::pow(10.0, -decimals);
    uint32_t whole = uint32_t(x);
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%lu", (unsigned long)whole);
    f.print(buf);
    f.print('.');
    double rest = x - double(whole);
    for (int i = 0; i < decimals; i++) {
        rest *= 10.0;
        int digit = int(rest);
        // Floating-point error could bring the product up to 10, which would print the character
        // after '9'.
        if (digit > 9) digit = 9;
        f.print(char('0' + digit));
        rest -= digit;
    }
}

void ConfigSerializer::defText(const char *key, char *text, size_t capacity) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        StrHelper::strncpy(text, _context->getToken(), capacity);
        return;
    }
    Stream &f = _context->file();
    f.print('"');
    // Bounded by the field, so a field that lost its terminator cannot run into the next.
    for (size_t i = 0; i < capacity && text[i] != 0; i++) {
        // An escape takes two characters in the file but counts as one in the reader's token.
        // Texts of more than 127 characters would be written but could not be read back.
        char c = text[i];
        if (c == '\n') {
            f.print("\\n");
        } else if (c == '\r') {
            f.print("\\r");
        } else if (c == '"') {
            f.print("\\\"");
        } else if (c == '\\') {
            f.print("\\\\");
        } else {
            f.print(c);
        }
    }
    f.print('"');
}

// With two digits per byte and 127 characters per token, arrays of up to 63 bytes can be read
// back.
void ConfigSerializer::defBytes(const char *key, uint8_t *bytes, size_t n) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        std::memset(bytes, 0, n);
        // A failed conversion may have filled part of the array, so it is cleared again; a
        // malformed value therefore gives all zeros and not the earlier contents.
        if (!mesh::Utils::fromHex(bytes, int(n), _context->getToken())) std::memset(bytes, 0, n);
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    Stream &f = _context->file();
    f.print('"');
    for (size_t i = 0; i < n; i++) {
        f.print(digits[bytes[i] >> 4]);
        f.print(digits[bytes[i] & 15]);
    }
    f.print('"');
}

// As in the other integer versions, text without leading digits reads as 0, replacing the value
// the field had before.
void ConfigSerializer::def(const char *key, int32_t &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = int32_t(std::strtol(_context->getToken(), nullptr, 10));
        return;
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%ld", long(value));
    writeNumber(buf);
}

void ConfigSerializer::def(const char *key, uint32_t &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = uint32_t(std::strtol(_context->getToken(), nullptr, 10));
        return;
    }
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%lu", (unsigned long)value);
    writeNumber(buf);
}

void ConfigSerializer::def(const char *key, int16_t &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = int16_t(std::strtol(_context->getToken(), nullptr, 10));
        return;
    }
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%d", int(value));
    writeNumber(buf);
}

void ConfigSerializer::def(const char *key, uint16_t &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = uint16_t(int(std::strtol(_context->getToken(), nullptr, 10)));
        return;
    }
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%u", unsigned(value));
    writeNumber(buf);
}

// Reading does not check the range: 300 is stored as 44 and -1 as 255, so limits must be applied
// after loading. The buffer fits "255" and its NUL exactly.
void ConfigSerializer::def(const char *key, uint8_t &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = uint8_t(int(std::strtol(_context->getToken(), nullptr, 10)));
        return;
    }
    char buf[4];
    std::snprintf(buf, sizeof(buf), "%u", unsigned(value));
    writeNumber(buf);
}

void ConfigSerializer::def(const char *key, int8_t &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = int8_t(int(std::strtol(_context->getToken(), nullptr, 10)));
        return;
    }
    char buf[5];
    std::snprintf(buf, sizeof(buf), "%d", int(value));
    writeNumber(buf);
}

void ConfigSerializer::def(const char *key, bool &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        const char *t = _context->getToken();
        // Accepts "true" or any non-zero number; other words, "false" among them, read as false.
        value = std::strcmp(t, "true") == 0 || int(std::strtol(t, nullptr, 10)) != 0;
        return;
    }
    writeNumber(value ? "true" : "false");
}

void ConfigSerializer::def(const char *key, double &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = std::strtod(_context->getToken(), nullptr);
        return;
    }
    // Six decimals for double against four for float: finer differences are lost in a save and
    // load.
    writeFixed(value, 6);
}

void ConfigSerializer::def(const char *key, float &value) {
    if (!begin(key)) return;
    if (_context->op() == READ) {
        value = toFloat(std::strtod(_context->getToken(), nullptr));
        return;
    }
    writeFixed(double(value), 4);
}

void ConfigSerializer::def(const char *key, ConfigSerializer &nested) {
    if (_context == nullptr) return;
    if (_context->op() == READ) {
        if (!_context->keyMatch(_depth, key)) return;
        // The nested object borrows the context for this one call and compares its keys one level
        // deeper.
        nested._context = _context;
        nested._depth = int8_t(_depth + 1);
        nested.structure();
        nested._context = nullptr;
        return;
    }
    writeComma();
    Stream &f = _context->file();
    f.print(key);
    f.print(':');
    f.print('{');
    nested._context = _context;
    nested._first = true;
    nested.structure();
    nested._context = nullptr;
    // The flag is in the shared context, so a failure in a nested object makes the outermost
    // saveSerial() return false.
    if (f.print('}') != 1) _context->success = false;
}
