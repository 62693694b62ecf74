// Compiles Boost.URL into the program where no built library of it exists
// (the Windows build).
#include <boost/url/src.hpp>
