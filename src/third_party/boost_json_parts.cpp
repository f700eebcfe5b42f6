// The few compiled pieces of Boost.JSON that basic_parser needs, built here so that no Boost.JSON
// library is linked; the parser itself runs in frames/json_reader.cpp. They sit in an object file
// of their own: a program that compiles all of Boost.JSON itself (the doctor) then provides them,
// and this file is simply not linked in, instead of clashing with the parser.
//
// Every piece is one of the files that Boost.JSON's own src.hpp compiles, and it is compiled the
// way src.hpp compiles it: BOOST_JSON_SOURCE defined and the whole public header included first.
// A piece relies on that rather than on its own includes (1.89's except.ipp names
// boost::system::system_error and includes nothing that declares it), so the pieces build on
// every release from 1.81 on without a list of what each one happens to need.
#ifndef BOOST_JSON_SOURCE
#define BOOST_JSON_SOURCE
#endif
#include <boost/json.hpp>
#include <boost/json/detail/config.hpp>

// The parser's error codes: make_error_code (1.81) and the error category that 1.83 and later
// name directly (detail::error_code_category).
#include <boost/json/impl/error.ipp>
// The parser's throws: detail::throw_system_error, called by basic_parser from 1.83 on, and the
// allocation failures of the stack below.
#include <boost/json/detail/impl/except.ipp>
// The stack on which basic_parser keeps its place when a document arrives in parts.
#include <boost/json/detail/impl/stack.ipp>
// The stack allocates through a storage_ptr; the default one points at this resource.
#include <boost/json/detail/impl/default_resource.ipp>
// A storage_ptr may also own a shared resource, and releasing one names shared_resource: its
// virtual functions and type information live here (UndefinedBehaviorSanitizer's checks of
// dynamic types refer to the latter).
#include <boost/json/detail/impl/shared_resource.ipp>
// From 1.83 on, basic_parser reads every number precision (imprecise, precise, none) and calls
// detail::charconv::from_chars for the precise one; the file arrived with that release.
#if __has_include(<boost/json/detail/charconv/impl/from_chars.ipp>)
#include <boost/json/detail/charconv/impl/from_chars.ipp>
#endif
