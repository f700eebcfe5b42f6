// Boost.JSON's compiled part, for the doctor alone. The relay's core library compiles only the
// pieces its own parser needs; the doctor never links those objects, so the two never meet.
#include <boost/json/src.hpp>
