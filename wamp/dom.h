// The message document model: the tree in which WAMP messages are read and
// replies are built. One abstract node interface, one JSON implementation.
#ifndef OVK_WAMP_DOM_H
#define OVK_WAMP_DOM_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum DomType : int32_t {
    NullType = 0,
    BoolType = 1,
    FloatType = 2,
    IntegerType = 3,
    StringType = 4,
    BinaryType = 5,
    ArrayType = 6,
    MapType = 7,
};

// "NullType" ... "MapType" for 0..7, "Unknown Type" for anything else.
const char *TypeName(DomType type);

// Texts come from WAMP clients; the parser descends once per array or map, so
// anything nested deeper than this fails instead of exhausting the stack.
constexpr unsigned kMaxDomDepth = 256;

// Malformed text, or a lookup by key that finds no string key equal to the text.
class ParseException : public std::exception {
public:
    const char *what() const noexcept override;
};

class IDomReaderObject;
// std::shared_ptr's counts are atomic, so a handle may be dropped on any thread.
using DomRef = std::shared_ptr<IDomReaderObject>;

// The virtual operations are declared in slot order; the destructor is slot 22.
class IDomReaderObject {
public:
    virtual DomType GetType() const = 0;                           // 0
    virtual bool IsBool() const = 0;                               // 1
    virtual bool IsInteger() const = 0;                            // 2
    virtual bool IsFloat() const = 0;                              // 3
    virtual bool IsString() const = 0;                             // 4
    virtual bool IsBinary() const = 0;                             // 5
    virtual bool IsArray() const = 0;                              // 6
    virtual bool IsMap() const = 0;                                // 7
    virtual bool IsNull() const = 0;                               // 8
    virtual bool IsValid() const = 0;                              // 9
    virtual bool GetBool() const = 0;                              // 10
    virtual double GetFloat() const = 0;                           // 11
    virtual int64_t GetInt() const = 0;                            // 12
    virtual std::string GetString() const = 0;                     // 13
    virtual void GetBinary() const = 0;                            // 14
    virtual DomRef GetMapItem(std::string key) const = 0;          // 15
    virtual DomRef GetArrayItem(uint64_t index) const = 0;         // 16
    virtual DomRef ItemAt(uint64_t index) const = 0;               // 17
    virtual DomRef ItemByKey(std::string key) const = 0;           // 18
    virtual uint64_t Size() const = 0;                             // 19
    virtual std::vector<DomRef> GetKeys() const = 0;               // 20
    virtual std::string ToText() const = 0;                        // 21
    virtual ~IDomReaderObject() = default;                         // 22
    virtual void SetBool(bool value) = 0;                          // 23
    virtual void SetInt64(int64_t value) = 0;                      // 24
    virtual void SetUInt64(uint64_t value) = 0;                    // 25
    virtual void SetFloat(float value) = 0;                        // 26
    virtual void SetDouble(double value) = 0;                      // 27
    virtual void SetString(const char *text) = 0;                  // 28
    virtual void SetBinary(const std::vector<uint8_t> &value) = 0; // 29
    virtual void SetArray() = 0;                                   // 30
    virtual void SetMap() = 0;                                     // 31
    virtual void Clear() = 0;                                      // 32
    virtual void Append(DomRef item) = 0;                          // 33
    virtual void Insert(DomRef key, DomRef value) = 0;             // 34
    virtual DomRef CreateObject() const = 0;                       // 35

protected:
    IDomReaderObject() = default;
    IDomReaderObject(const IDomReaderObject &) = default;
    IDomReaderObject &operator=(const IDomReaderObject &) = default;
};

class JsonObject : public IDomReaderObject {
public:
    JsonObject();
    ~JsonObject() override;

    DomType GetType() const override;
    bool IsBool() const override;
    bool IsInteger() const override;
    bool IsFloat() const override;
    bool IsString() const override;
    bool IsBinary() const override;
    bool IsArray() const override;
    bool IsMap() const override;
    bool IsNull() const override;
    bool IsValid() const override;
    bool GetBool() const override;
    double GetFloat() const override;
    int64_t GetInt() const override;
    std::string GetString() const override;
    void GetBinary() const override;
    DomRef GetMapItem(std::string key) const override;
    DomRef GetArrayItem(uint64_t index) const override;
    DomRef ItemAt(uint64_t index) const override;
    DomRef ItemByKey(std::string key) const override;
    uint64_t Size() const override;
    std::vector<DomRef> GetKeys() const override;
    std::string ToText() const override;
    void SetBool(bool value) override;
    void SetInt64(int64_t value) override;
    void SetUInt64(uint64_t value) override;
    void SetFloat(float value) override;
    void SetDouble(double value) override;
    void SetString(const char *text) override;
    void SetBinary(const std::vector<uint8_t> &value) override;
    void SetArray() override;
    void SetMap() override;
    void Clear() override;
    void Append(DomRef item) override;
    void Insert(DomRef key, DomRef value) override;
    DomRef CreateObject() const override;

private:
    friend class JsonParser;
    using Entry = std::pair<DomRef, DomRef>;

    void WriteTo(std::string &out) const;
    DomRef FindByKey(const std::string &key) const;

    // Non-owning: the parse's caller keeps the text alive, and nothing reads
    // it after the parse.
    std::shared_ptr<const char> m_source;
    const char *m_text = nullptr;
    uint64_t m_start = 0;
    uint64_t m_length = 0;
    uint64_t m_end = 0; // offset of the node's last character
    DomType m_type = NullType;
    bool m_bool = false;
    double m_number = 0.0; // FloatType and IntegerType alike
    std::string m_string;
    std::vector<DomRef> m_items;
    // Kept sorted by the address of the key node; the same key text may occur
    // in several entries, the same key node only once.
    std::vector<Entry> m_entries;
};

// Parses one complete JSON document. text[length] must be a zero byte: a number
// at the very end is read by strtod, which stops only where a number cannot go on.
// Throws ParseException on malformed text; no partial tree survives.
DomRef ParseJsonDocument(const char *text, size_t length);

#endif // OVK_WAMP_DOM_H
