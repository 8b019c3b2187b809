// Asio and Beast are header-only by default; compiling them once here keeps every other unit light.
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
