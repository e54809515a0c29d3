// What the PII-aware retriever uses of the metadata-map resolver directly.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::retriever::pii {

namespace nb = nanobind;

// MetadataPIIResolver.deanonymize_chunk's work on one chunk: the chunk itself
// when the map under `field` in its metadata counts as false, else a new chunk
// with the map's tokens replaced by their entities (see the class).
nb::object restore_chunk(nb::handle chunk, nb::handle field);

// Whether resolver.deanonymize_chunk is still MetadataPIIResolver's own (its
// restoration never suspends, so it may run without a coroutine of its own).
bool restores_by_metadata(nb::handle resolver);

}  // namespace vexo_retrieval::retriever::pii
