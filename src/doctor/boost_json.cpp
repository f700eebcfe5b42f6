// Boost.JSON's compiled part, for the doctor alone: all of it, as upstream lists it (src.hpp),
// so that it is right on every release. The relay's core library compiles only the pieces its
// own parser needs; this object enters each doctor program before the libraries
// (CMakeLists.txt), so the core's pieces are never linked beside it and the two never meet.
#include <boost/json/src.hpp>
