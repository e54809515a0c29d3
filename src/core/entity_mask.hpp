// Masking of known entities in a text: each entity (a piece of personal data
// in clear) is replaced by its token wherever it stands alone.
//
// The passes are the ones a chain of regular-expression substitutions makes,
// one per entity, longest entity first; only the search is faster. Each length
// of entity costs one hash index of the text's substrings of that length, so a
// map of any size is tested against the text in time linear in the map, and a
// pass that replaces nothing costs one lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexo::core {

// The token of entity `i`, asked for only when that entity's pass replaces
// something; the view must stay valid until the next call. It may throw: the
// masking then ends with that exception and nothing is changed.
using TokenOf = std::function<std::u32string_view(std::size_t i)>;

// Replaces the entities in `text`, one pass per entity:
//  - passes run in order of entity length, longest first; entities of equal
//    length keep their order in `entities`;
//  - each pass works on the text the passes before it left, and replaces,
//    left to right and without overlap, every occurrence of its entity that
//    stands alone: either each end of it meets the neighbouring text at a
//    word boundary (an end that is a word character touches none, an end that
//    is not touches one), or no word character touches it on either side;
//  - word characters are those of is_word_char; the ends of the text count
//    as non-word; matching is exact, code point by code point;
//  - an empty entity matches at every position whose two neighbours are not
//    both word characters, and its token is inserted there.
// Returns nothing when no pass replaced anything.
std::optional<std::u32string> mask_entities(std::u32string_view text, std::span<const std::u32string_view> entities,
                                            const TokenOf& token_of);

}  // namespace vexo::core
