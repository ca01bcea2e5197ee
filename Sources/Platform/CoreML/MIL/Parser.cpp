// Recursive-descent parser of model.mil; see Program.hpp for the grammar.
#include "Platform/CoreML/MIL/Program.hpp"

#include "Platform/CoreML/MLModelError.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace coreml::mil {

namespace {

// Every recursive rule (type, block, literal, payload) calls enter, so nesting deeper than this is
// reported as a malformed model rather than growing the stack.
constexpr int kMaxDepth = 64;
// count_ is never reset, so this caps the composite items of all literals in the file together at
// 2^26 = 67,108,864.
constexpr std::int64_t kMaxLiteralElements = std::int64_t{1} << 26;

// arrow is "->" kept as one token so it is not split into '-' and '>'.
enum class Tok { end, ident, number, string, punct, arrow };

struct Token {
    Tok kind = Tok::end;
    // Views into the source text, which must outlive the tokens.
    std::string_view text; // for strings: raw text between the quotes
    // The line on which the token starts.
    int line = 0;
};

class Lexer {
public:
    Lexer(std::string_view src, const std::string& file) : src_(src), file_(file) {}

    // An end token with empty text is returned once the input is used up, and again on every later
    // call.
    Token next() {
        skipSpace();
        Token t;
        t.line = line_;
        if (pos_ >= src_.size()) return t;
        const char c = src_[pos_];
        const std::size_t start = pos_;
        // An identifier can contain '@' after its first character.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_' ||
                                          src_[pos_] == '@'))
                ++pos_;
            t.kind = Tok::ident;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && pos_ + 1 < src_.size() &&
                                                                  std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
            // Numbers are scanned permissively, taking digits, dots and exponents. dim and number
            // reject malformed text later.
            const bool hex = c == '0' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X');
            if (hex) pos_ += 2;
            while (pos_ < src_.size()) {
                const char d = src_[pos_];
                // Hex numbers use p for the exponent because e is a hex digit. Either exponent may
                // be followed by one sign, so "1.5e-3" is a single token.
                const bool expChar = hex ? (d == 'p' || d == 'P') : (d == 'e' || d == 'E');
                if (expChar) {
                    ++pos_;
                    if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
                    continue;
                }
                if (std::isdigit(static_cast<unsigned char>(d)) || d == '.' ||
                    (hex && std::isxdigit(static_cast<unsigned char>(d))))
                    ++pos_;
                else
                    break;
            }
            t.kind = Tok::number;
        } else if (c == '"') {
            ++pos_;
            // A backslash skips the next character, so \" does not close the string. Newlines
            // inside a string still advance the line count, while the token keeps its starting
            // line.
            while (pos_ < src_.size() && src_[pos_] != '"') {
                if (src_[pos_] == '\\') ++pos_;
                if (pos_ < src_.size() && src_[pos_] == '\n') ++line_;
                ++pos_;
            }
            if (pos_ >= src_.size()) fail(t.line, "unterminated string");
            t.kind = Tok::string;
            // The text excludes the quotes and keeps escapes raw. unescape decodes them when the
            // value is built.
            t.text = src_.substr(start + 1, pos_ - start - 1);
            ++pos_;
            return t;
        } else if (c == '-' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '>') {
            // Checked before the punctuation case so that '-' followed by '>' becomes an arrow.
            pos_ += 2;
            t.kind = Tok::arrow;
        } else if (std::string_view("()[]{}<>,=;?-").find(c) != std::string_view::npos) {
            // A lone '-' is punctuation. payload reads it as the sign of a scalar.
            ++pos_;
            t.kind = Tok::punct;
        } else {
            fail(t.line, std::string("unexpected character '") + c + "'");
        }
        t.text = src_.substr(start, pos_ - start);
        return t;
    }

    // Every parse error is a malformedModel error carrying the file name and line.
    [[noreturn]] void fail(int line, const std::string& what) const {
        throw MLModelError(MLModelError::Kind::malformedModel, what, MLModelError::Context(file_, line));
    }

private:
    // Skips spaces, tabs, carriage returns, newlines (counting lines) and // comments. A comment
    // stops at its newline, which the next pass counts.
    void skipSpace() {
        while (pos_ < src_.size()) {
            const char c = src_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    std::string_view src_;
    // A reference: the caller's file-name string must outlive the lexer.
    const std::string& file_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// A literal's payload before it is given its type.
struct Payload {
    // empty is both "()" and a nested typed literal that is parsed but not kept.
    enum class Kind { scalar, list, tuple, dict, blob, empty };
    Kind kind = Kind::empty;
    Token token;          // scalar
    // A leading '-' is recorded here and applied when the number is read.
    bool negative = false;
    std::vector<Payload> items; // list / tuple / dict (dict: key, value, key, value ...)
    std::string blobPath;
    // Set from the uint64 offset literal inside BLOBFILE.
    std::uint64_t blobOffset = 0;
};

// True for the composite type words and any element type name. This lets a statement or binding
// tell a type from an identifier.
bool isTypeKeyword(std::string_view s) {
    return s == "tensor" || s == "state" || s == "list" || s == "tuple" || s == "dict" || dtypeFromName(s).has_value();
}

// Decodes \n and \t. Any other escaped character stands for itself, so \" gives ". A trailing lone
// backslash is kept.
std::string unescape(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char n = raw[++i];
            s += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            s += raw[i];
        }
    }
    return s;
}

class Parser {
public:
    // Two advances fill both cur_ and next_, giving one token of lookahead.
    Parser(std::string_view text, const std::string& file) : lex_(text, file) { advance(); advance(); }

    // Grammar: program(version) [attributes] { functions } followed by the end of input.
    // Program-level attributes are parsed but dropped.
    Program program() {
        Program p;
        expectIdent("program");
        expect("(");
        // The version is kept as its source text.
        if (cur_.kind != Tok::number) fail("expected program version");
        p.version = std::string(cur_.text);
        advance();
        expect(")");
        if (is("[")) skipAttributes();
        expect("{");
        while (!is("}")) {
            if (cur_.kind == Tok::end) fail("unexpected end of file, missing '}'");
            p.functions.push_back(function());
        }
        expect("}");
        if (cur_.kind != Tok::end) fail("unexpected text after the program");
        return p;
    }

private:
    // ---- tokens
    void advance() {
        cur_ = next_;
        next_ = lex_.next();
    }
    // Only punctuation and arrow tokens match, so an identifier or a string with the same text
    // never does.
    bool is(std::string_view punct) const {
        return (cur_.kind == Tok::punct || cur_.kind == Tok::arrow) && cur_.text == punct;
    }
    bool nextIs(std::string_view punct) const {
        return (next_.kind == Tok::punct || next_.kind == Tok::arrow) && next_.text == punct;
    }
    // Adds the offending token, or "end of file", to the message.
    [[noreturn]] void fail(const std::string& what) const {
        std::string found = cur_.kind == Tok::end ? "end of file" : "'" + std::string(cur_.text) + "'";
        lex_.fail(cur_.line, what + " (found " + found + ")");
    }
    void expect(std::string_view punct) {
        if (!is(punct)) fail("expected '" + std::string(punct) + "'");
        advance();
    }
    void expectIdent(std::string_view word) {
        if (cur_.kind != Tok::ident || cur_.text != word) fail("expected '" + std::string(word) + "'");
        advance();
    }
    std::string ident(const char* what) {
        if (cur_.kind != Tok::ident) fail(std::string("expected ") + what);
        std::string s(cur_.text);
        advance();
        return s;
    }
    // Each enter is paired with leave on success. A failure throws and ends the parse, so the
    // count needs no restoring.
    void enter() {
        if (++depth_ > kMaxDepth) fail("nesting too deep");
    }
    void leave() { --depth_; }

    // ---- structure
    Function function() {
        // Grammar: func name<opset>(type name, ...) [attributes] { statements } -> (outputs);
        Function f;
        f.line = cur_.line;
        expectIdent("func");
        f.name = ident("function name");
        expect("<");
        f.opset = ident("opset");
        expect(">");
        expect("(");
        if (!is(")")) {
            while (true) {
                NamedType p;
                p.type = type();
                p.name = ident("parameter name");
                f.params.push_back(std::move(p));
                if (is(")")) break;
                expect(",");
            }
        }
        expect(")");
        if (is("[")) skipAttributes();
        expect("{");
        while (!is("}")) {
            if (cur_.kind == Tok::end) fail("unexpected end of file in function '" + f.name + "'");
            f.operations.push_back(statement());
        }
        expect("}");
        expect("->");
        expect("(");
        if (!is(")")) {
            while (true) {
                f.outputs.push_back(ident("output name"));
                if (is(")")) break;
                expect(",");
            }
        }
        expect(")");
        expect(";");
        return f;
    }

    Operation statement() {
        Operation op;
        op.line = cur_.line;
        // An identifier directly followed by '(' and not a type word is an operation with no
        // results, such as a bare write_state(...). Otherwise the statement starts with one or
        // more typed results and '='.
        const bool bareCall = cur_.kind == Tok::ident && nextIs("(") && !isTypeKeyword(cur_.text);
        if (!bareCall) {
            // Several results may be wrapped in parentheses: (type a, type b) = op(...).
            const bool paren = is("(");
            if (paren) advance();
            while (true) {
                NamedType r;
                r.type = type();
                r.name = ident("result name");
                op.outputs.push_back(std::move(r));
                if (!is(",")) break;
                advance();
            }
            if (paren) expect(")");
            expect("=");
        }
        // The line is reset so the operation is located at its name, even when its results began
        // on an earlier line.
        op.line = cur_.line;
        op.type = ident("operation name");
        expect("(");
        if (!is(")")) {
            while (true) {
                Argument a;
                a.name = ident("argument name");
                expect("=");
                // A parenthesized value is a list, possibly empty. isList tells a one-element list
                // apart from a single binding.
                if (is("(")) {
                    a.isList = true;
                    advance();
                    if (!is(")")) {
                        while (true) {
                            a.values.push_back(binding());
                            if (is(")")) break;
                            expect(",");
                        }
                    }
                    expect(")");
                } else {
                    a.values.push_back(binding());
                }
                op.inputs.push_back(std::move(a));
                if (is(")")) break;
                expect(",");
            }
        }
        expect(")");
        // An operation's attributes are kept as literals, unlike program and function attributes.
        if (is("[")) {
            advance();
            if (!is("]")) {
                while (true) {
                    std::string key = ident("attribute name");
                    expect("=");
                    op.attributes.emplace_back(std::move(key), literal());
                    if (is("]")) break;
                    expect(",");
                }
            }
            expect("]");
        }
        while (is("(")) op.blocks.push_back(block());
        expect(";");
        return op;
    }

    // Grammar: (typed inputs) { statements } -> (outputs). The owning operation's ';' closes it,
    // not the block.
    Block block() {
        enter();
        Block b;
        b.line = cur_.line;
        expect("(");
        if (!is(")")) {
            while (true) {
                NamedType p;
                p.type = type();
                p.name = ident("block input name");
                b.inputs.push_back(std::move(p));
                if (is(")")) break;
                expect(",");
            }
        }
        expect(")");
        expect("{");
        while (!is("}")) {
            if (cur_.kind == Tok::end) fail("unexpected end of file in a block");
            b.operations.push_back(statement());
        }
        expect("}");
        expect("->");
        expect("(");
        if (!is(")")) {
            while (true) {
                b.outputs.push_back(ident("block output name"));
                if (is(")")) break;
                expect(",");
            }
        }
        expect(")");
        leave();
        return b;
    }

    // Attributes are fully parsed before being dropped, so malformed ones still fail.
    void skipAttributes() {
        expect("[");
        if (!is("]")) {
            while (true) {
                ident("attribute name");
                expect("=");
                literal();
                if (is("]")) break;
                expect(",");
            }
        }
        expect("]");
    }

    Binding binding() {
        Binding b;
        // An identifier is a name reference unless it is a type word followed by '<' or '(', which
        // starts a typed literal such as int32(3).
        if (cur_.kind == Tok::ident && !(isTypeKeyword(cur_.text) && (nextIs("<") || nextIs("(")))) {
            b.name = std::string(cur_.text);
            advance();
        } else {
            b.literal = literal();
        }
        return b;
    }

    // ---- types
    ValueType type() {
        // A tensor has an element type and a list of dims. A bare element type is a scalar with no
        // dims.
        enter();
        ValueType t;
        if (cur_.kind != Tok::ident) fail("expected a type");
        const std::string_view word = cur_.text;
        if (word == "tensor") {
            advance();
            expect("<");
            t.dtype = dtype();
            expect(",");
            expect("[");
            if (!is("]")) {
                while (true) {
                    t.dims.push_back(dim());
                    if (is("]")) break;
                    expect(",");
                }
            }
            expect("]");
            expect(">");
        } else if (word == "state") {
            // The wrapped tensor's dtype and dims are copied onto the state type.
            advance();
            expect("<");
            t.kind = ValueType::Kind::state;
            t.elements.push_back(type());
            if (!t.elements[0].isTensor()) fail("a state must wrap a tensor");
            t.dtype = t.elements[0].dtype;
            t.dims = t.elements[0].dims;
            expect(">");
        } else if (word == "list") {
            advance();
            expect("<");
            t.kind = ValueType::Kind::list;
            t.elements.push_back(type());
            expect(",");
            // A list holds its element type and one length dim, which may be '?'.
            t.dims.push_back(dim());
            expect(">");
        } else if (word == "tuple" || word == "dict") {
            t.kind = word == "tuple" ? ValueType::Kind::tuple : ValueType::Kind::dict;
            advance();
            expect("<");
            while (true) {
                t.elements.push_back(type());
                if (is(">")) break;
                expect(",");
            }
            expect(">");
            // A dict needs exactly a key type and a value type.
            if (t.kind == ValueType::Kind::dict && t.elements.size() != 2) fail("dict takes two types");
        } else {
            t.dtype = dtype();
        }
        leave();
        return t;
    }

    DType dtype() {
        if (cur_.kind != Tok::ident) fail("expected an element type");
        auto d = dtypeFromName(cur_.text);
        if (!d) fail("unknown element type");
        advance();
        return *d;
    }

    // '?' gives -1 for an unknown size. Otherwise the token must be a plain non-negative integer
    // up to 2^40, so text such as "1.5" fails because from_chars stops at the dot.
    std::int64_t dim() {
        if (is("?")) {
            advance();
            return -1;
        }
        if (cur_.kind != Tok::number) fail("expected a dimension");
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(cur_.text.data(), cur_.text.data() + cur_.text.size(), v);
        if (ec != std::errc() || p != cur_.text.data() + cur_.text.size() || v < 0 || v > (std::int64_t{1} << 40))
            fail("invalid dimension");
        advance();
        return v;
    }

    // ---- literals
    Literal literal() {
        // Grammar: type(payload). Empty parentheses give an empty payload, which build accepts
        // only when the type's element count is zero or a dim is flexible.
        enter();
        Literal lit;
        const int line = cur_.line;
        lit.type = type();
        expect("(");
        Payload p = is(")") ? Payload{} : payload();
        expect(")");
        build(lit, p, line);
        leave();
        return lit;
    }

    // The opener picks both the kind and the closer: [ ] for a list, ( ) for a tuple, { } for a
    // dict. Every item counts toward the file-wide cap.
    Payload payload() {
        enter();
        Payload p;
        if (is("[") || is("(") || is("{")) {
            const std::string close = is("[") ? "]" : is("(") ? ")" : "}";
            p.kind = is("[") ? Payload::Kind::list : is("(") ? Payload::Kind::tuple : Payload::Kind::dict;
            advance();
            if (!is(close)) {
                while (true) {
                    p.items.push_back(payload());
                    if (++count_ > kMaxLiteralElements) fail("literal too large");
                    if (is(close)) break;
                    expect(",");
                }
            }
            expect(close);
        } else if (cur_.kind == Tok::ident && cur_.text == "BLOBFILE") {
            // Grammar: BLOBFILE(path = string(...), offset = uint64(...)), with the two fields
            // matched by key in each of the two slots.
            advance();
            expect("(");
            p.kind = Payload::Kind::blob;
            for (int k = 0; k < 2; ++k) {
                const std::string key = ident("BLOBFILE field");
                expect("=");
                Literal v = literal();
                if (key == "path" && v.type.dtype == DType::string && v.value.strings) {
                    p.blobPath = (*v.value.strings)[0];
                } else if (key == "offset" && !v.value.isFloat() && v.value.data && !isString(v.type.dtype)) {
                    // The offset comes from blobOffset_, which build set while parsing the offset
                    // literal. The literal's tensor keeps only a clamped 32-bit value.
                    p.blobOffset = blobOffset_;
                } else {
                    fail("BLOBFILE takes path and offset");
                }
                if (k == 0) expect(",");
            }
            expect(")");
        } else if (cur_.kind == Tok::ident && isTypeKeyword(cur_.text) && (nextIs("<") || nextIs("("))) {
            // A typed literal nested in a composite value (tuple/dict contents).
            literal();
            // The typed literal nested here is parsed for syntax only and leaves an empty payload.
            p.kind = Payload::Kind::empty;
        } else {
            // A scalar is an optional '-' and then a number, an identifier (inf, nan, true, false)
            // or a string.
            p.kind = Payload::Kind::scalar;
            if (is("-")) {
                p.negative = true;
                advance();
            }
            if (cur_.kind != Tok::number && cur_.kind != Tok::ident && cur_.kind != Tok::string) fail("expected a value");
            p.token = cur_;
            advance();
        }
        leave();
        return p;
    }

    // Collects the scalars depth first in source order. Empty payloads contribute nothing.
    static void flatten(const Payload& p, std::vector<const Payload*>& out) {
        if (p.kind == Payload::Kind::scalar) {
            out.push_back(&p);
        } else {
            for (const auto& item : p.items) flatten(item, out);
        }
    }

    // Reads a scalar as a double. inf, nan, true and false are the only words accepted. A hex
    // number is parsed after its 0x prefix. A value out of double range becomes infinity before
    // the sign is applied, so "-1e999" gives -inf.
    double number(const Payload& p, int line) const {
        const auto text = p.token.text;
        double v = 0;
        if (p.token.kind == Tok::ident) {
            if (text == "inf") v = std::numeric_limits<double>::infinity();
            else if (text == "nan") v = std::numeric_limits<double>::quiet_NaN();
            else if (text == "true") v = 1;
            else if (text == "false") v = 0;
            else lex_.fail(line, "invalid number '" + std::string(text) + "'");
        } else if (p.token.kind == Tok::number) {
            std::from_chars_result r{};
            if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
                r = std::from_chars(text.data() + 2, text.data() + text.size(), v, std::chars_format::hex);
            } else {
                r = std::from_chars(text.data(), text.data() + text.size(), v);
            }
            if (r.ec == std::errc::result_out_of_range) {
                v = std::numeric_limits<double>::infinity();
            } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
                lex_.fail(line, "invalid number '" + std::string(text) + "'");
            }
        } else {
            lex_.fail(line, "expected a number");
        }
        return p.negative ? -v : v;
    }

    // A non-tensor type is marked composite with no value. A BLOBFILE records its path and offset
    // and needs fixed dims. Inline values are flattened, and if any dim is '?' the value becomes
    // 1-D of the value count. For example, tensor<fp32, [2, ?]> with 6 values gets shape [6].
    // Otherwise the count must equal the element count.
    void build(Literal& lit, const Payload& p, int line) {
        if (!lit.type.isTensor()) {
            lit.isComposite = true;
            return;
        }
        if (p.kind == Payload::Kind::blob) {
            lit.isBlob = true;
            lit.blobPath = p.blobPath;
            lit.blobOffset = p.blobOffset;
            for (auto d : lit.type.dims)
                if (d < 0) lex_.fail(line, "a BLOBFILE value needs a fixed shape");
            return;
        }
        std::vector<const Payload*> values;
        flatten(p, values);
        Shape shape = lit.type.dims;
        bool flexible = false;
        for (auto d : shape) flexible |= d < 0;
        if (flexible) {
            shape = {static_cast<std::int64_t>(values.size())};
        } else if (static_cast<std::int64_t>(values.size()) != elementCount(shape)) {
            lex_.fail(line, "literal of type " + typeString(lit.type) + " has " + std::to_string(values.size()) +
                                " values");
        }
        const DType dt = lit.type.dtype;
        lit.value = Tensor::make(dt, shape);
        for (std::size_t k = 0; k < values.size(); ++k) {
            const Payload& v = *values[k];
            if (isString(dt)) {
                if (v.token.kind != Tok::string) lex_.fail(line, "expected a string value");
                (*lit.value.strings)[k] = unescape(v.token.text);
            } else if (isFloat(dt)) {
                lit.value.f()[k] = static_cast<float>(number(v, line));
            } else {
                if (v.token.kind == Tok::string) lex_.fail(line, "expected a number");
                // 64-bit integers are parsed exactly as unsigned text, then the recorded sign is
                // applied and the result is clamped into int32. For example, -5 gives -5 and
                // 3000000000 gives 2147483647.
                if (dt == DType::uint64 || dt == DType::int64) {
                    // Offsets and large integers: parse exactly; keep the low 32 bits for int storage.
                    std::uint64_t u = 0;
                    const auto text = v.token.text;
                    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
                    if (v.token.kind != Tok::number || ec != std::errc() || ptr != text.data() + text.size())
                        lex_.fail(line, "invalid integer '" + std::string(text) + "'");
                    // A single uint64 value is remembered for the BLOBFILE that may contain it.
                    if (dt == DType::uint64 && values.size() == 1) blobOffset_ = u;
                    const std::int64_t s = v.negative ? -static_cast<std::int64_t>(u) : static_cast<std::int64_t>(u);
                    lit.value.i()[k] = static_cast<std::int32_t>(std::clamp<std::int64_t>(
                        s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
                } else {
                    // Other integers are read as doubles and must be finite, whole and at most
                    // 2^32 - 1 in magnitude. Narrowing through int64 keeps the low 32 bits, so
                    // 4294967295 is stored as -1.
                    const double d = number(v, line);
                    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 4294967295.0)
                        lex_.fail(line, "invalid integer value");
                    lit.value.i()[k] = static_cast<std::int32_t>(static_cast<std::int64_t>(d));
                }
            }
        }
    }

    Lexer lex_;
    Token cur_;
    Token next_;
    // Current nesting depth counted by enter and leave.
    int depth_ = 0;
    // Composite items seen so far in the whole file.
    std::int64_t count_ = 0;
    std::uint64_t blobOffset_ = 0;
};

} // namespace

// Element types and shapes are spelled out only for tensors and states. The other composites are
// abbreviated.
std::string typeString(const ValueType& t) {
    switch (t.kind) {
    case ValueType::Kind::tensor: return "tensor<" + std::string(dtypeName(t.dtype)) + ", " + shapeString(t.dims) + ">";
    case ValueType::Kind::state: return "state<" + typeString(t.elements.at(0)) + ">";
    case ValueType::Kind::list: return "list<...>";
    case ValueType::Kind::tuple: return "tuple<...>";
    case ValueType::Kind::dict: return "dict<...>";
    }
    return "?";
}

// Parses a whole model.mil text. fileName is held by reference during the parse and is used in
// error messages.
Program parseProgram(std::string_view text, const std::string& fileName) {
    Parser parser(text, fileName);
    return parser.program();
}

} // namespace coreml::mil
