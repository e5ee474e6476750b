/*
 * Minimises a function of one variable, extracts a common subsequence from several strings and
 * converts measurements to millimetres. The three public functions are independent and keep no
 * state between calls. Bad input to mlcs() and convert2mm() ends in ValueError, while brent()
 * answers its best point or, when its rounds run out, a midpoint.
 */
#include "utils/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <glib.h>

#include "errors.h"

namespace folvane::utils {

namespace {

constexpr double Golden = 0.381966;  // 1 minus the inverse golden ratio

// The length is passed explicitly and the count comes back in n, so the copy does not rely on a
// terminator. GLib allocates the buffer, which must be released with g_free.
std::u32string decodeutf8(const std::string& s) {
    glong n = 0;
    gunichar* cps = g_utf8_to_ucs4(s.data(), glong(s.size()), nullptr, &n, nullptr);
    if (!cps) throw ValueError("mlcs() argument holds text that is not valid UTF-8");
    std::u32string out(reinterpret_cast<const char32_t*>(cps), size_t(n));
    g_free(cps);
    return out;
}

}  // namespace

double brent(double left, double right, double mid, const BrentFunction& fn, double tol,
             std::vector<std::pair<double, double>>* log, int maxiter) {
    double a = left, b = right, d = 0, e = 0;
    // x is the best point so far, w the second best and v the previous w. The minimum is sought
    // between a and b.
    double x = mid, w = mid, v = mid;
    auto f0 = fn(mid);
    // Without a value at the start there is nothing to compare against; zero keeps the
    // arithmetic finite and lets any real value win.
    double fx = f0.value_or(0.0), fw = fx, fv = fx;
    double xm = (a + b) / 2;
    for (int iter = 0; iter < maxiter; ++iter) {
        xm = (a + b) / 2;
        // The small constant keeps the step above zero when x is 0.
        const double t1 = tol * std::fabs(x) + 1e-08;
        const double t2 = 2 * t1;
        // True when the farther end of the bracket is at most t2 away from x.
        if (std::fabs(x - xm) <= t2 - (b - a) / 2) return x;
        // Steps into the larger part of the bracket. With a = 0, b = 1 and x = 0.3, e is 0.7 and d
        // about 0.267, so the next point is about 0.567.
        auto golden = [&] {
            e = (x >= xm) ? a - x : b - x;
            d = Golden * e;
        };
        // e is the step before last. It starts at 0, so the first round takes a golden section
        // step, as x, w and v still coincide.
        if (std::fabs(e) > t1) {
            // Fits a parabola through the three points; its minimum lies at x + p/q. For (x-2)²
            // with x = 1, w = 0 and v = 3, p and q both become 12, so the step is 1 and lands on
            // 2.
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0) p = -p;
            q = std::fabs(q);
            const double olde = e;
            e = d;
            // The fitted step is refused when it exceeds half the step before last or would leave
            // the bracket. A q of 0 always fails one of these tests, so the division below never
            // sees it.
            if (std::fabs(p) > std::fabs(q * olde / 2) || p <= q * (a - x) || p >= q * (b - x)) {
                golden();
            } else {
                d = p / q;
                const double u = x + d;
                if (u - a < t2 || b - u < t2) d = (xm > x) ? t1 : -t1;
            }
        } else {
            golden();
        }
        // Never moves by less than t1, as closer points would tell nothing new at this tolerance.
        const double u = std::fabs(d) >= t1 ? x + d : (d > 0 ? x + t1 : x - t1);
        auto fuv = fn(u);
        const double fu = fuv ? *fuv : fx + d;
        if (log) log->emplace_back(u, fu);
        if (fu <= fx) {
            if (u >= x) a = x;
            else b = x;
            // The order matters: each value is handed down before it is overwritten.
            v = w, w = x, x = u;
            fv = fw, fw = fx, fx = fu;
        } else {
            // A worse point becomes a bracket end itself, while x stays the best.
            if (u < x) a = u;
            else b = u;
            if (fu <= fw || w == x) {
                v = w, w = u;
                fv = fw, fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    return xm;
}

std::string mlcs(const std::vector<std::string>& strings) {
    if (strings.empty()) throw ValueError("mlcs() argument is an empty sequence");
    std::vector<std::u32string> texts;
    // The set drops duplicates, which cannot change what the strings have in common.
    for (const auto& s : std::set<std::string>(strings.begin(), strings.end())) texts.push_back(decodeutf8(s));

    // Characters common to every string, each with its positions in every string.
    std::set<char32_t> alphabet(texts[0].begin(), texts[0].end());
    for (size_t i = 1; i < texts.size(); ++i) {
        std::set<char32_t> here(texts[i].begin(), texts[i].end()), both;
        std::set_intersection(alphabet.begin(), alphabet.end(), here.begin(), here.end(),
                              std::inserter(both, both.end()));
        alphabet.swap(both);
    }
    // Positions are added in ascending order, as the binary search below requires.
    std::map<char32_t, std::vector<std::vector<size_t>>> where;
    for (char32_t c : alphabet) where[c].resize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t p = 0; p < texts[i].size(); ++p)
            if (auto it = where.find(texts[i][p]); it != where.end()) it->second[i].push_back(p);

    std::vector<size_t> pos(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) pos[i] = texts[i].size();
    std::u32string result;
    std::vector<size_t> occ(texts.size()), bestocc;
    // Each round takes the character whose last occurrences before pos have the smallest sum of
    // squared gaps. For "abc" and "abd", b scores 4 + 4 and a 9 + 9, so b is taken first, then a.
    // Every round lowers pos in each string, so the loop ends.
    for (;;) {
        bool found = false;
        char32_t best = 0;
        unsigned long long bestscore = 0;
        for (const auto& [c, lists] : where) {  // in character order, so ties keep the smaller
            unsigned long long score = 0;
            bool candidate = true;
            for (size_t i = 0; i < texts.size() && candidate; ++i) {
                const auto& l = lists[i];
                auto it = std::lower_bound(l.begin(), l.end(), pos[i]);
                // No occurrence lies before pos in this string, which rules the character out.
                if (it == l.begin()) candidate = false;
                else {
                    occ[i] = *std::prev(it);
                    const unsigned long long gap = pos[i] - occ[i];
                    score += gap * gap;
                }
            }
            if (candidate && (!found || score < bestscore)) {
                found = true;
                best = c;
                bestscore = score;
                bestocc = occ;
            }
        }
        if (!found) break;
        result += best;
        pos = bestocc;
    }
    // Characters were collected from the end backwards.
    std::reverse(result.begin(), result.end());
    std::string out;
    for (char32_t c : result) {
        char buf[6];
        out.append(buf, size_t(g_unichar_to_utf8(gunichar(c), buf)));
    }
    return out;
}

double convert2mm(const std::string& measure) {
    const size_t start = measure.find_first_of("0123456789.");
    size_t end = start == std::string::npos ? start : measure.find_first_not_of("0123456789.", start);
    if (end == std::string::npos) end = measure.size();
    const std::string number = start == std::string::npos ? "" : measure.substr(start, end - start);
    double value = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, hence the
    // check that it consumed the whole number.
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.find_first_of("0123456789") == std::string::npos || ec != std::errc() ||
        ptr != number.data() + number.size())
        throw ValueError("could not convert string to float: '" + number + "' (in the measure '" + measure + "')");
    std::string unit = measure.substr(end);
    unit.erase(0, unit.find_first_not_of(" \t\r\n"));
    unit.erase(unit.find_last_not_of(" \t\r\n") + 1);
    static const std::map<std::string, double, std::less<>> factors = {
        {"mm", 1.0}, {"cm", 10.0}, {"in", 25.4}, {"\"", 25.4}};
    // The match is exact, including case. "2.5 cm" splits into 2.5 and "cm" and gives 25.
    auto it = factors.find(unit);
    return value * (it == factors.end() ? 1.0 : it->second);
}

}  // namespace folvane::utils
