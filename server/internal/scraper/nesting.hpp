#pragma once
// How deep a page's elements nest, read from its tags before any tree is built: the HTML5 tree
// builder's cost grows with the square of the depth, so a page too deep is refused unparsed.

#include <cstddef>
#include <string_view>

namespace scraper {

// Deepest nesting of elements a page may have. Browsers build no deeper tree (they hang further
// elements beside the 512th level), so no real page needs more, while the HTML5 tree builder's cost
// grows with the square of the depth.
inline constexpr std::size_t kMaxNestingDepth = 512;
inline constexpr std::string_view ErrNestedTooDeep = "page nested too deep";

// Whether the elements of `html` nest deeper than kMaxNestingDepth, by one linear pass over its tags
// (see detail::NestingDepth).
bool NestsTooDeep(std::string_view html);

namespace detail {

// How deep the elements of `html` nest as an HTML5 tree builder would nest them, counted from its
// tags alone in one pass; the count stops once it passes `limit`. An estimate that errs high only on
// malformed markup: void elements, implied end tags of repeated p, li, dt, dd, option, tr, td and th,
// end tags that close their open descendants, comments and the text of script, style and the like
// are read as a browser reads them; a formatting element (b, i, a, ...) closed by another's end tag
// still counts, since the tree builder may open it again; and "/>" closes only inside svg and math.
std::size_t NestingDepth(std::string_view html, std::size_t limit);

}  // namespace detail
}  // namespace scraper
