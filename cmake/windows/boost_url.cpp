// Boost.URL's compiled part, built into the Windows program from the
// library's headers (Debian ships the library for the build machine only).
#include <boost/url/src.hpp>
