// Numeric helpers: a one-dimensional minimiser (Brent's method), a greedy common
// subsequence of several strings, a binary search with the caller's comparison, and
// conversion of a measurement with a unit into millimetres.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folvane::utils {

// The function to minimise; nullopt stands for "no value" at that abscissa, which the
// search treats as the current best value plus the step (so it moves away from there).
using BrentFunction = std::function<std::optional<double>(double)>;

// Brent's minimisation (Numerical Recipes in C, 2nd ed., p. 404) over the bracket
// left < mid < right with relative tolerance tol. Each abscissa tried is appended with
// its value to log when given. After maxiter rounds the last midpoint is answered.
double brent(double left, double right, double mid, const BrentFunction& fn, double tol,
             std::vector<std::pair<double, double>>* log = nullptr, int maxiter = 20);

// A long (not always the longest) common subsequence of all the strings, found greedily
// from the ends backwards. Strings are UTF-8 and compared by character. Throws
// folvane::ValueError for an empty list or a string that is not valid UTF-8.
std::string mlcs(const std::vector<std::string>& strings);

// Binary search over sorted items. compare(items, index, value) is negative when the
// value lies after items[index], positive when before, 0 when found. Answers the index
// found, or the last index examined when the value is absent (0 for an empty list).
template <class Items, class Value, class Compare>
size_t binsearch(const Items& items, const Value& value, Compare compare) {
    long low = 0, high = long(std::size(items)) - 1, mid = 0;
    while (low <= high) {
        mid = low + (high - low) / 2;
        const auto r = compare(items, size_t(mid), value);
        if (r < 0) low = mid + 1;
        else if (r > 0) high = mid - 1;
        else return size_t(mid);
    }
    return size_t(mid);
}

// A measurement such as "10mm", "2.5 cm", "2in" or "3\"" in millimetres. The number is the
// first run of digits and full stops; the unit is what follows it, without spaces. No unit
// or an unknown one counts as millimetres. Throws folvane::ValueError when there is no
// number or it cannot be read ("1.2.3").
double convert2mm(const std::string& measure);

}  // namespace folvane::utils
