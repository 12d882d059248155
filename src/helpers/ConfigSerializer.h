#pragma once

#include <cstddef>
#include <cstdint>

#include <Stream.h>

// A small reflective serialiser. A derived class declares its fields once, in structure(),
// with def(key, field); the same declaration writes the object as text and reads it back.
//
// The text looks like JSON but is not: keys are bare identifiers (1 to 15 of A-Z, a-z, _),
// values are quoted strings with \n \r \" \\ \/ escapes or bare tokens of 0-9 a-z - . (at
// most 127 characters), objects nest up to 7 levels and the writer emits no white space:
//   {name:"x",radio:{sf:8,freq:869.6180}}
// Reading applies each value as soon as it is complete, so a syntax error leaves the values
// before it applied.
class ConfigSerializer {
  public:
    enum OP { READ = 0, WRITE = 1 };

    static constexpr int MAX_LEVELS = 8;
    static constexpr int KEY_BYTES = 16;
    static constexpr int TOKEN_BYTES = 128;

    // One load or save in progress.
    class Context {
      public:
        // readNext() results.
        static constexpr int END = 0;
        static constexpr int KEY = 1;
        static constexpr int VALUE = 2;
        static constexpr int OPEN = 3;
        static constexpr int CLOSE = 4;
        static constexpr int CONSUMED = 5;
        static constexpr int SYNTAX_ERROR = -1;

        Context(Stream &f, OP op);

        OP op() const { return _op; }
        Stream &file() { return _f; }
        const char *getToken() const { return rd_buf; }
        void setKey(int level, const char *key);
        bool keyMatch(int level, const char *key) const;
        // The lexer: consumes one character and reports what it completed.
        int readNext();

        bool success;

      private:
        int inKey(char c);

        Stream &_f;
        OP _op;
        uint8_t rd_len;
        uint8_t rd_mode;
        char pending;
        char rd_buf[TOKEN_BYTES];
        char _keys[MAX_LEVELS][KEY_BYTES];
    };

    ConfigSerializer() : _first(true), _depth(0), _context(nullptr) {}

    // Writes the object as one line; false only when a closing brace could not be written.
    bool saveSerial(Stream &stream);
    // Reads stream into the object; true when the whole text was well-formed.
    bool loadSerial(Stream &stream);

    // Declares every field with def(), in file order. Called during load and save only.
    virtual void structure() {}

    template <size_t N>
    void def(const char *key, char (&text)[N]) {
        defText(key, text, N);
    }
    template <size_t N>
    void def(const char *key, uint8_t (&bytes)[N]) {
        defBytes(key, bytes, N);
    }
    void def(const char *key, int32_t &value);
    void def(const char *key, uint32_t &value);
    void def(const char *key, int16_t &value);
    void def(const char *key, uint16_t &value);
    void def(const char *key, uint8_t &value);
    void def(const char *key, int8_t &value);
    void def(const char *key, bool &value);
    void def(const char *key, double &value);
    void def(const char *key, float &value);
    void def(const char *key, ConfigSerializer &nested);
    // A text field of `capacity` bytes (capacity - 1 characters and the NUL).
    void defText(const char *key, char *text, size_t capacity);
    // A byte array written as 2n upper-case hex digits.
    void defBytes(const char *key, uint8_t *bytes, size_t n);

    void writeComma();

  private:
    // True (and the key written) when this def is to act: always when writing, on a
    // matching key when reading.
    bool begin(const char *key);
    void writeNumber(const char *text);
    void writeFixed(double value, int decimals);

    bool _first;
    int8_t _depth;
    Context *_context;
};
