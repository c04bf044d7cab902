// Small readers over pugixml trees that the UPnP documents share: element names without
// their namespace prefix, and a walk over descendant elements that uses no recursion, so
// a deeply nested document from the network costs no stack.
#pragma once

#include <string_view>

#include <pugixml.hpp>

namespace corvane::xml {

// The element's name after its last ':' (the whole name when it has none).
inline std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Calls `visit` for each descendant element of `scope` in document order until it
// returns false.
template <class Visit>
void walk_elements(const pugi::xml_node& scope, Visit visit) {
  pugi::xml_node node = scope.first_child();
  while (node) {
    if (node.type() == pugi::node_element && !visit(node)) return;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != scope && !node.next_sibling()) node = node.parent();
    if (node == scope) return;
    node = node.next_sibling();
  }
}

}  // namespace corvane::xml
