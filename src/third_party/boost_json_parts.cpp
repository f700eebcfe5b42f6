// The few compiled pieces of Boost.JSON that basic_parser needs (its error category and its
// suspension stack), built here so that no Boost.JSON library is linked; the parser itself runs
// in frames/json_reader.cpp. They sit in an object file of their own: a program that compiles
// all of Boost.JSON itself (a tool, a test) then provides them, and this file is simply not
// linked in, instead of clashing with the parser.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
