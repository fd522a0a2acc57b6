// Catalog-shaped answers shared by the catalog and home areas of the
// differential test, each with the name its cases carry.
#ifndef TESTS_DIFF_CORPUS_HPP
#define TESTS_DIFF_CORPUS_HPP

#include <string>
#include <utility>
#include <vector>

namespace diff {

using named_body = std::pair<std::string, std::string>;

// Answers for every catalog read and the home feed: image keys and URLs of
// every shape, nesting at and past the copy's depth limit, numbers at the
// edges of their types, escapes and multi-byte text, empty and absent
// members, service errors and text that is not JSON.
const std::vector<named_body> &catalog_bodies();

// The subset rich in image URLs, also run with unusual width settings.
const std::vector<named_body> &image_bodies();

// A card shelf of `n` cards with poster, backdrop and gallery URLs.
std::string shelf(int n, int seed);

}  // namespace diff

#endif
