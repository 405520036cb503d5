// The one translation unit that compiles Boost.Asio and Boost.Beast; every
// other unit only includes their headers (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
