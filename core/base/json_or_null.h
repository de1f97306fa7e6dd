// How the replies write a value that may be absent: the value itself, or JSON null, never a
// missing member or an empty string. Templated on the JSON type so headers that only declare
// to_json templates need not include a JSON library.
#pragma once

namespace brelvane {

// The value held by an optional (or pointed to), else null.
template <class Json, class Optional>
Json OrNull(const Optional& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace brelvane
