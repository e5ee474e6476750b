/*
 * Reads PDF functions of types 0, 2, 3 and 4, or an array of them, into a tree of evaluable
 * objects, and builds new sampled functions from a callback. PdfFunction::read checks a function
 * once and stores its numbers in an Impl, which evaluation then uses without looking at the PDF
 * objects again. An evaluation clips the inputs to the domain, runs the branch for the type, and
 * clips the outputs to the range; stitching functions and arrays call their parts the same way.
 * Calculator programs are parsed into nested PsOp lists at reading time and run on a fresh stack
 * for every evaluation.
 */
#include "pdf/fixcol/pdffunction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "errors.h"

namespace folvane::pdf {

namespace {

// A value that is not an array, such as an absent key, gives an empty list, so callers test for
// emptiness or length and then refuse the function or fill in defaults. An array holding anything
// but numbers raises.
std::vector<double> nums(Obj a) {
    std::vector<double> out;
    if (!a.isArray()) return out;
    for (auto& o : a.getArrayAsVector()) {
        if (!o.isNumber()) throw ValueError("a function holds a non-number where numbers belong");
        out.push_back(o.getNumericValue());
    }
    return out;
}

// The bounds may come in either order: clip(12, 10, 0) gives 10. A NaN passes through comparisons
// unpredictably, so it is replaced by lo before min and max see it.
double clip(double v, double lo, double hi) {
    if (std::isnan(v)) return lo;
    return std::min(std::max(v, std::min(lo, hi)), std::max(lo, hi));
}

// ---- PostScript calculator (type 4)

struct PsOp {
    // The empty string marks a number, which lets PsMachine::run test for it before comparing
    // operator names.
    std::string op;                  // an operator, or "" for a number, "if"/"ifelse" with blocks
    double num = 0;
    // A vector may be declared on the type still being defined, which is what lets blocks nest to
    // any depth the parser accepts.
    std::vector<PsOp> a, b;          // the blocks of if / ifelse
};

// Recursive descent over the program text, with p_ as the one shared position: each nested call of
// block starts just after its opening brace and leaves p_ just after the closing one. The parser
// keeps a reference to the text, so the string must outlive it; the resulting PsOp lists own their
// strings and need neither.
class PsParser {
public:
    explicit PsParser(const std::string& s) : s_(s) {}
    // The outer braces are required, and parsing ends at the brace that closes them; text after it
    // is not read.
    std::vector<PsOp> program() {
        skip();
        if (p_ >= s_.size() || s_[p_] != '{') throw ValueError("a calculator function does not start with {");
        ++p_;
        return block(0);
    }

private:
    // Comments run from % to the end of the line and count as white space. The line end itself is
    // left for the next turn of the loop.
    void skip() {
        while (p_ < s_.size()) {
            if (std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
            else if (s_[p_] == '%')
                while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
            else break;
        }
    }
    std::vector<PsOp> block(int depth) {
        // Every nested brace costs a level of C++ recursion, here and again in PsMachine::run, so
        // the limit protects the call stack in both.
        if (depth > 100) throw ValueError("a calculator function nests too deep");
        std::vector<PsOp> out;
        // Blocks come before the operator that uses them, as in "{a} {b} ifelse", so finished
        // blocks wait here until if or ifelse takes them. Any other token, or the closing brace,
        // while blocks are waiting is an error.
        std::vector<std::vector<PsOp>> pending;
        for (;;) {
            skip();
            if (p_ >= s_.size()) throw ValueError("a calculator function is not closed");
            char c = s_[p_];
            if (c == '}') {
                ++p_;
                if (!pending.empty()) throw ValueError("a calculator block is not followed by if or ifelse");
                return out;
            }
            if (c == '{') {
                ++p_;
                pending.push_back(block(depth + 1));
                continue;
            }
            size_t q = p_;
            // The token has at least one character, because white space and both braces were dealt
            // with above; the loop therefore always moves on.
            while (q < s_.size() && !std::isspace(static_cast<unsigned char>(s_[q])) && s_[q] != '{' && s_[q] != '}')
                ++q;
            std::string tok = s_.substr(p_, q - p_);
            p_ = q;
            PsOp op;
            if (tok == "if") {
                if (pending.size() != 1) throw ValueError("if without one block");
                op.op = tok;
                op.a = std::move(pending[0]);
                pending.clear();
            } else if (tok == "ifelse") {
                if (pending.size() != 2) throw ValueError("ifelse without two blocks");
                op.op = tok;
                // The first block written is the one run for a nonzero condition, the second the
                // one for zero.
                op.a = std::move(pending[0]);
                op.b = std::move(pending[1]);
                pending.clear();
            } else {
                if (!pending.empty()) throw ValueError("a calculator block is not followed by if or ifelse");
                char* end = nullptr;
                double v = std::strtod(tok.c_str(), &end);
                // Only a token that strtod consumes to its end is a number; the rest are kept as
                // operator names. An unknown name is not refused here but when run reaches it, so
                // one in a branch that is not taken does no harm.
                if (end && *end == '\0' && !tok.empty()) {
                    op.num = v;
                } else {
                    op.op = tok;
                }
            }
            out.push_back(std::move(op));
        }
    }
    const std::string& s_;
    size_t p_ = 0;
};

// The operand stack and step count for one evaluation. All values are doubles, with true and false
// held as 1 and 0. Nested blocks run on the same machine, so both limits cover the whole program
// and not each block.
struct PsMachine {
    std::vector<double> st;
    size_t steps = 0;
    double pop() {
        // Operators take their operands through pop, so a program that supplies too few raises
        // here instead of reading outside the vector.
        if (st.empty()) throw ValueError("a calculator function pops an empty stack");
        double v = st.back();
        st.pop_back();
        return v;
    }
    void push(double v) {
        if (st.size() > 1000) throw ValueError("a calculator function overflows its stack");
        st.push_back(v);
    }
    void run(const std::vector<PsOp>& prog) {
        for (const auto& o : prog) {
            if (++steps > 100000) throw ValueError("a calculator function runs too long");
            if (o.op.empty()) {
                push(o.num);
                continue;
            }
            const std::string& n = o.op;
            if (n == "if") {
                if (pop() != 0) run(o.a);
            } else if (n == "ifelse") {
                if (pop() != 0) run(o.a);
                else run(o.b);
            } else if (n == "true") push(1);
            else if (n == "false") push(0);
            else if (n == "dup") { double a = pop(); push(a); push(a); }
            else if (n == "pop") pop();
            else if (n == "exch") { double b = pop(), a = pop(); push(b); push(a); }
            else if (n == "copy") {
                long k = std::lround(pop());
                if (k < 0 || size_t(k) > st.size()) throw ValueError("copy beyond the stack");
                // The base is fixed before the first push, since each push makes the stack longer.
                // With 1 2 3 on the stack, "2 copy" has base 1 and leaves 1 2 3 2 3.
                size_t base = st.size() - size_t(k);
                for (long i = 0; i < k; ++i) push(st[base + size_t(i)]);
            } else if (n == "index") {
                long k = std::lround(pop());
                if (k < 0 || size_t(k) >= st.size()) throw ValueError("index beyond the stack");
                // Counting starts at 0 for the top element, so "0 index" does the same as dup. The
                // count itself has already been popped.
                push(st[st.size() - 1 - size_t(k)]);
            } else if (n == "roll") {
                long j = std::lround(pop()), k = std::lround(pop());
                if (k < 0 || size_t(k) > st.size()) throw ValueError("roll beyond the stack");
                if (k > 0) {
                    // Brings the shift into 0..k-1, also for negative j, where % alone would leave
                    // a negative remainder: j = -1 with k = 3 becomes 2.
                    j = ((j % k) + k) % k;
                    // The top j elements move below the other k - j. With a b c on the stack, "3 1
                    // roll" gives c a b and "3 -1 roll" gives b c a.
                    std::rotate(st.end() - k, st.end() - j, st.end());
                }
            } else {
                // Arithmetic, relational and boolean operators.
                auto un = [&](auto f) { push(f(pop())); };
                // The right operand is on top and must be popped first: "7 2 sub" pops b = 2, then
                // a = 7, and pushes 5.
                auto bin = [&](auto f) { double b = pop(), a = pop(); push(f(a, b)); };
                // Integer operators on numbers of any size: a value past what a long holds
                // (or not a number) is clamped first, since converting it is undefined.
                auto toint = [](double v) {
                    constexpr double lim = 4611686018427387904.0;  // 2^62
                    return std::isnan(v) ? 0L : long(std::llround(std::clamp(v, -lim, lim)));
                };
                auto ibin = [&](auto f) { long b = toint(pop()), a = toint(pop()); push(double(f(a, b))); };
                if (n == "add") bin([](double a, double b) { return a + b; });
                else if (n == "sub") bin([](double a, double b) { return a - b; });
                else if (n == "mul") bin([](double a, double b) { return a * b; });
                else if (n == "div") bin([](double a, double b) { return b == 0 ? 0.0 : a / b; });
                else if (n == "idiv") ibin([](long a, long b) { return b == 0 ? 0 : a / b; });
                else if (n == "mod") ibin([](long a, long b) { return b == 0 ? 0 : a % b; });
                else if (n == "neg") un([](double a) { return -a; });
                else if (n == "abs") un([](double a) { return std::fabs(a); });
                else if (n == "ceiling") un([](double a) { return std::ceil(a); });
                else if (n == "floor") un([](double a) { return std::floor(a); });
                else if (n == "round") un([](double a) { return std::floor(a + 0.5); });
                else if (n == "truncate" || n == "cvi") un([](double a) { return std::trunc(a); });
                else if (n == "cvr") un([](double a) { return a; });
                else if (n == "sqrt") un([](double a) { return a < 0 ? 0.0 : std::sqrt(a); });
                else if (n == "sin") un([](double a) { return std::sin(a * M_PI / 180); });
                else if (n == "cos") un([](double a) { return std::cos(a * M_PI / 180); });
                else if (n == "ln") un([](double a) { return a <= 0 ? 0.0 : std::log(a); });
                else if (n == "log") un([](double a) { return a <= 0 ? 0.0 : std::log10(a); });
                else if (n == "exp") bin([](double a, double b) { return std::pow(a, b); });
                else if (n == "atan") bin([](double a, double b) {
                    // The result is in degrees from 0 up to 360, while atan2 gives -180 to 180:
                    // "-1 0 atan" yields -90 and becomes 270.
                    double d = std::atan2(a, b) * 180 / M_PI;
                    return d < 0 ? d + 360 : d;
                });
                else if (n == "eq") bin([](double a, double b) { return double(a == b); });
                else if (n == "ne") bin([](double a, double b) { return double(a != b); });
                else if (n == "gt") bin([](double a, double b) { return double(a > b); });
                else if (n == "ge") bin([](double a, double b) { return double(a >= b); });
                else if (n == "lt") bin([](double a, double b) { return double(a < b); });
                else if (n == "le") bin([](double a, double b) { return double(a <= b); });
                else if (n == "and") ibin([](long a, long b) { return a & b; });
                else if (n == "or") ibin([](long a, long b) { return a | b; });
                else if (n == "xor") ibin([](long a, long b) { return a ^ b; });
                else if (n == "not") un([&](double a) { return a == 0 ? 1.0 : (a == 1 ? 0.0 : double(~toint(a))); });
                else if (n == "bitshift") ibin([](long a, long b) {
                    // A negative count shifts right, so "8 -2 bitshift" gives 2. Counts beyond 62
                    // give 0 directly, because shifting a 64-bit value by its width or more is
                    // undefined.
                    return b >= 0 ? (b > 62 ? 0 : a << b) : (-b > 62 ? 0 : a >> -b);
                });
                else throw ValueError(fmt::format("unknown calculator operator {}", n));
            }
        }
    }
};

}  // namespace

// The parsed form of one function. Only the fields of its own type are filled, apart from domain
// and range, which the types share. When each is not empty the object stands for an array, and
// type is not consulted.
struct PdfFunction::Impl {
    int type = 0;
    std::vector<double> domain, range;
    // type 0
    std::vector<int> size;
    // The samples lie output by output for one grid point, then point by point with the first
    // input varying fastest.
    std::vector<double> encode, decode, samples;  // samples normalised 0..1
    // type 2
    std::vector<double> c0, c1;
    double n = 1;
    // type 3
    std::vector<PdfFunction> parts;
    std::vector<double> bounds;
    // type 4
    std::vector<PsOp> prog;
    // array of one-output functions
    std::vector<PdfFunction> each;

    // The range settles the number of outputs where there is one. Without it, a type 2 function
    // takes the longer of C0 and C1, and a stitching function asks its first part.
    int nout() const {
        if (!each.empty()) return int(each.size());
        if (!range.empty()) return int(range.size() / 2);
        if (type == 2) return int(std::max(c0.size(), c1.size()));
        if (type == 3 && !parts.empty()) return parts[0].outputs();
        return 0;
    }

    std::vector<double> eval(std::vector<double> x) const {
        if (!each.empty()) {
            std::vector<double> out;
            // Every function of the array gets the same inputs and contributes its first output;
            // one that returns nothing counts as 0, so the result keeps one number per function.
            // Clipping is left to the functions themselves.
            for (auto& f : each) {
                auto r = f(x);
                out.push_back(r.empty() ? 0.0 : r[0]);
            }
            return out;
        }
        const size_t m = domain.size() / 2;
        // Missing inputs become 0 and surplus ones are dropped, so the code below can rely on
        // exactly m values. The clip comes afterwards and moves a filled-in 0 into the domain too.
        x.resize(m, 0.0);
        for (size_t i = 0; i < m; ++i) x[i] = clip(x[i], domain[2 * i], domain[2 * i + 1]);
        std::vector<double> y;
        switch (type) {
        case 0: y = sampled(x); break;
        case 2: {
            const double t = x.empty() ? 0 : x[0];
            const size_t k = std::max(c0.size(), c1.size());
            for (size_t j = 0; j < k; ++j) {
                double a = j < c0.size() ? c0[j] : 0, b = j < c1.size() ? c1[j] : 1;
                // At t = 0 a negative exponent would make pow infinite, so the power is taken as 1
                // there. Otherwise, with C0 0.2, C1 1, N 2 and t = 0.5, p is 0.25 and the output
                // 0.4.
                double p = (t == 0 && n <= 0) ? 1.0 : std::pow(t, n);
                y.push_back(a + p * (b - a));
            }
            break;
        }
        case 3: {
            const double t = x.empty() ? 0 : x[0];
            // Finds the part whose interval holds t. A value equal to a bound belongs to the part
            // that starts there, and the upper end of the domain to the last part.
            size_t k = 0;
            while (k < bounds.size() && t >= bounds[k]) ++k;
            if (k >= parts.size()) return {};
            const double lo = k == 0 ? domain[0] : bounds[k - 1];
            const double hi = k == bounds.size() ? domain[1] : bounds[k];
            const double e0 = encode.size() > 2 * k + 1 ? encode[2 * k] : 0, e1 = encode.size() > 2 * k + 1 ? encode[2 * k + 1] : 1;
            // Maps t from its interval onto the part's Encode pair. With domain 0..1, bounds {0.5}
            // and encode {0, 1, 1, 0}, t = 0.75 falls in part 1 and gives u = 1 + 0.25 * -1 / 0.5
            // = 0.5. An interval of no width yields e0 and avoids the division by zero.
            const double u = hi == lo ? e0 : e0 + (t - lo) * (e1 - e0) / (hi - lo);
            y = parts[k]({u});
            break;
        }
        case 4: {
            PsMachine m4;
            m4.st = x;
            m4.run(prog);
            y = m4.st;
            const size_t k = size_t(nout());
            // The outputs are the topmost k values, so leftovers at the bottom go: 9 1 2 with k =
            // 2 leaves 1 2. A stack that is too short is filled up with zeros at the end.
            if (y.size() > k) y.erase(y.begin(), y.end() - long(k));
            y.resize(k, 0.0);
            break;
        }
        default: break;
        }
        // Without a range the loop does nothing and the outputs stay as computed.
        for (size_t j = 0; j < y.size() && 2 * j + 1 < range.size(); ++j) y[j] = clip(y[j], range[2 * j], range[2 * j + 1]);
        return y;
    }

    // Expects x already clipped and of the length of size. Each input is mapped by Encode to a
    // grid position, split into a lower index and a fraction; the surrounding samples are blended
    // by these fractions, and Decode maps the blend to output values.
    std::vector<double> sampled(const std::vector<double>& x) const {
        const size_t m = size.size(), nout = range.size() / 2;
        std::vector<double> e(m);
        std::vector<int> i0(m);
        std::vector<double> fr(m);
        for (size_t i = 0; i < m; ++i) {
            const double d0 = domain[2 * i], d1 = domain[2 * i + 1];
            const double en0 = encode[2 * i], en1 = encode[2 * i + 1];
            double v = d1 == d0 ? en0 : en0 + (x[i] - d0) * (en1 - en0) / (d1 - d0);
            v = clip(v, 0, size[i] - 1);
            // The lower index stops one short of the last sample so that i0 + 1 exists. With 5
            // samples, position 2.4 gives index 2 and fraction 0.4, while position 4 gives index 3
            // and fraction 1.
            i0[i] = std::min(int(v), std::max(size[i] - 2, 0));
            fr[i] = size[i] > 1 ? v - i0[i] : 0.0;
        }
        std::vector<double> out(nout, 0.0);
        // Multilinear interpolation over the 2^m corners around x.
        const size_t corners = size_t(1) << m;
        for (size_t c = 0; c < corners; ++c) {
            double w = 1;
            size_t idx = 0, stride = 1;
            for (size_t i = 0; i < m; ++i) {
                // Bit i of the corner number chooses the lower or upper neighbour along input i.
                const bool hi = (c >> i) & 1;
                // An input with a single sample has no upper neighbour. Its fraction is 0, so the
                // lower corners carry the full weight and skipping this one loses nothing.
                if (hi && size[i] < 2) { w = 0; break; }
                w *= hi ? fr[i] : 1 - fr[i];
                idx += size_t(i0[i] + hi) * stride;
                stride *= size_t(size[i]);
            }
            if (w == 0) continue;
            for (size_t j = 0; j < nout; ++j) out[j] += w * samples[idx * nout + j];
        }
        // The samples are normalised to 0..1 and the corner weights add up to 1, so Decode can be
        // applied once, after blending.
        for (size_t j = 0; j < nout; ++j) out[j] = decode[2 * j] + out[j] * (decode[2 * j + 1] - decode[2 * j]);
        return out;
    }
};

PdfFunction PdfFunction::read(Obj fn, int depth) {
    // Arrays and stitching functions read their members with depth + 1, so a function that
    // contains itself ends here instead of recursing forever.
    if (depth > 16) throw ValueError("functions nest too deep");
    auto impl = std::make_shared<Impl>();
    if (fn.isArray()) {
        for (auto& f : fn.getArrayAsVector()) impl->each.push_back(read(f, depth + 1));
        if (impl->each.empty()) throw ValueError("an empty array of functions");
        // Callers asking for the inputs or domain of an array get those of its first function.
        impl->domain = impl->each[0].domain();
        PdfFunction out;
        out.impl_ = impl;
        return out;
    }
    Obj d = fn.isStream() ? fn.getDict() : fn;
    if (!d.isDictionary()) throw ValueError("a function is neither a dictionary nor a stream");
    Obj t = d.getKey("/FunctionType");
    if (!t.isInteger()) throw ValueError("a function without FunctionType");
    impl->type = t.getIntValueAsInt();
    impl->domain = nums(d.getKey("/Domain"));
    impl->range = nums(d.getKey("/Range"));
    if (impl->domain.size() < 2 || impl->domain.size() % 2) throw ValueError("a function without a valid Domain");
    const size_t m = impl->domain.size() / 2;
    // Interpolation visits 2^m corners for each evaluation, so this limit holds it to 256.
    if (m > 8) throw ValueError("a function with more than 8 inputs");
    switch (impl->type) {
    case 0: {
        if (!fn.isStream()) throw ValueError("a sampled function that is not a stream");
        for (double s : nums(d.getKey("/Size"))) impl->size.push_back(int(s));
        Obj bps = d.getKey("/BitsPerSample");
        const int bits = bps.isInteger() ? bps.getIntValueAsInt() : 0;
        const size_t nout = impl->range.size() / 2;
        if (impl->size.size() != m || nout == 0 || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12 &&
                                                     bits != 16 && bits != 24 && bits != 32))
            throw ValueError("a sampled function with a bad Size, Range or BitsPerSample");
        size_t total = nout;
        for (int s : impl->size) {
            if (s < 1 || s > 65536) throw ValueError("a sampled function with a bad Size");
            total *= size_t(s);
            // Checked after each factor and not only at the end: a total that passed is at most
            // 2^24, and the next factor at most 65536, so the product cannot overflow before it is
            // tested.
            if (total > (size_t(1) << 24)) throw ValueError("a sampled function too large");
        }
        impl->encode = nums(d.getKey("/Encode"));
        // An Encode that is absent or of the wrong length is replaced by 0..size-1, which spreads
        // the domain over the whole grid. Decode is treated alike below, with the range as its
        // default.
        if (impl->encode.size() != 2 * m) {
            impl->encode.clear();
            for (int s : impl->size) {
                impl->encode.push_back(0);
                impl->encode.push_back(s - 1);
            }
        }
        impl->decode = nums(d.getKey("/Decode"));
        if (impl->decode.size() != 2 * nout) impl->decode = impl->range;
        std::string data = decodeddata(fn);
        // Ensures that the unpacking loop, which reads total * bits bits without further tests,
        // stays inside the data.
        if (data.size() * 8 < total * size_t(bits)) throw ValueError("a sampled function's data are short");
        const double maxv = std::pow(2.0, bits) - 1;
        impl->samples.resize(total);
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        size_t bit = 0;
        for (size_t i = 0; i < total; ++i) {
            uint64_t v = 0;
            // Samples are packed with the highest bit first and no padding between them, so they
            // may cross bytes: with 12 bits, the second sample starts in the lower half of byte 1.
            for (int b = 0; b < bits; ++b, ++bit) v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
            impl->samples[i] = double(v) / maxv;
        }
        break;
    }
    case 2: {
        impl->c0 = nums(d.getKey("/C0"));
        impl->c1 = nums(d.getKey("/C1"));
        // Gives both ends at least one component, so that a function without C0 and C1 runs from 0
        // to 1.
        if (impl->c0.empty()) impl->c0 = {0};
        if (impl->c1.empty()) impl->c1 = {1};
        Obj n = d.getKey("/N");
        impl->n = n.isNumber() ? n.getNumericValue() : 1;
        break;
    }
    case 3: {
        Obj fs = d.getKey("/Functions");
        if (!fs.isArray() || fs.getArrayNItems() == 0) throw ValueError("a stitching function without Functions");
        for (auto& f : fs.getArrayAsVector()) impl->parts.push_back(read(f, depth + 1));
        impl->bounds = nums(d.getKey("/Bounds"));
        impl->encode = nums(d.getKey("/Encode"));
        // With one bound fewer than parts, the index found in eval always names a part.
        if (impl->bounds.size() + 1 != impl->parts.size()) throw ValueError("a stitching function with bad Bounds");
        break;
    }
    case 4: {
        if (!fn.isStream()) throw ValueError("a calculator function that is not a stream");
        // The program does not tell how many of the values left on the stack are results; only the
        // range does.
        if (impl->range.empty()) throw ValueError("a calculator function without Range");
        std::string text = decodeddata(fn);
        impl->prog = PsParser(text).program();
        break;
    }
    default: throw ValueError(fmt::format("unknown function type {}", impl->type));
    }
    PdfFunction out;
    out.impl_ = impl;
    return out;
}

// A default-constructed function has no Impl; it reports no inputs, outputs or domain, and calling
// it returns an empty list.
int PdfFunction::inputs() const { return impl_ ? int(impl_->domain.size() / 2) : 0; }
int PdfFunction::outputs() const { return impl_ ? impl_->nout() : 0; }
std::vector<double> PdfFunction::domain() const { return impl_ ? impl_->domain : std::vector<double>{}; }

std::vector<double> PdfFunction::operator()(const std::vector<double>& in) const {
    if (!impl_) return {};
    return impl_->eval(in);
}

// Tabulates fn on a regular grid and wraps the bytes in a new stream of q. Two inputs, for
// example, get 64 samples each, 4096 grid points in all. The stream has no Encode or Decode, so a
// reader uses the defaults, under which byte 0 means 0 and byte 255 means 1.
Obj sampledfunction(QPDF& q, int inputs, const std::vector<double>& domain, int outputs,
                    const std::function<std::vector<double>(const std::vector<double>&)>& fn) {
    if (inputs < 1 || size_t(2 * inputs) > domain.size()) throw ValueError("a sampled function needs a domain");
    // 256 samples for one input; more inputs share a budget of about 4096 samples.
    int per = inputs == 1 ? 256 : std::max(2, int(std::pow(4096.0, 1.0 / inputs)));
    size_t total = 1;
    for (int i = 0; i < inputs; ++i) total *= size_t(per);
    std::string data;
    data.reserve(total * size_t(outputs));
    std::vector<double> x(static_cast<size_t>(inputs), 0.0);
    for (size_t k = 0; k < total; ++k) {
        // Splits k into one index per input, the first input varying fastest, which is the order
        // sampled() reads. With 64 samples per input, k = 200 gives the indices 8 and 3.
        size_t r = k;
        for (int i = 0; i < inputs; ++i) {
            const size_t ix = r % size_t(per);
            r /= size_t(per);
            const double lo = domain[size_t(2 * i)], hi = domain[size_t(2 * i + 1)];
            // Dividing by per - 1 puts the first and last samples exactly on the ends of the
            // domain; per is at least 2, so the divisor is never 0.
            x[size_t(i)] = lo + (hi - lo) * double(ix) / double(per - 1);
        }
        auto y = fn(x);
        // Forces the declared number of outputs, since one value too many or too few would shift
        // all the samples after it.
        y.resize(size_t(outputs), 0.0);
        // A value outside 0..1 is clipped and a NaN stored as 0; 0.5 becomes round(127.5) = 128.
        for (double v : y) data.push_back(char(std::lround(clip(v, 0, 1) * 255)));
    }
    Obj s = q.newStream(data);
    Obj d = s.getDict();
    d.replaceKey("/FunctionType", Obj::newInteger(0));
    Obj dom = Obj::newArray(), size = Obj::newArray(), range = Obj::newArray();
    for (int i = 0; i < inputs; ++i) {
        dom.appendItem(number(domain[size_t(2 * i)]));
        dom.appendItem(number(domain[size_t(2 * i + 1)]));
        size.appendItem(Obj::newInteger(per));
    }
    for (int j = 0; j < outputs; ++j) {
        range.appendItem(Obj::newInteger(0));
        range.appendItem(Obj::newInteger(1));
    }
    d.replaceKey("/Domain", dom);
    d.replaceKey("/Range", range);
    d.replaceKey("/Size", size);
    d.replaceKey("/BitsPerSample", Obj::newInteger(8));
    return s;
}

}  // namespace folvane::pdf
