// Parameterised cases print as their names in test listings.
#pragma once

#include <ostream>

// In the unnamed namespace, where the cases live, so that lookup by argument finds them.
namespace velmo::layers {
namespace {

template <class T>
requires requires(const T& t) { t.name; }
void PrintTo(const T& t, std::ostream* os) { *os << t.name; }
template <class T>
requires requires(const T& t) { t.filter; }
void PrintTo(const T& t, std::ostream* os) { *os << t.filter; }

}  // namespace
}  // namespace velmo::layers
