// The one translation unit that compiles Boost.Asio (separate compilation
// keeps its implementation out of every other file).
#include <boost/asio/impl/src.hpp>
