// The one way into Boost.Asio for every unit of the project, under the short
// name `asio`. Asio 1.18's coroutine headers use std::exchange without including
// <utility>, and its feature test does not see clang's C++20 coroutines with
// libstdc++; both are settled here, before any Asio header is read.
#pragma once

#include <utility>

#if defined(__clang__) && defined(__cpp_impl_coroutine) && __has_include(<coroutine>)
#ifndef BOOST_ASIO_HAS_CO_AWAIT
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif
#ifndef BOOST_ASIO_HAS_STD_COROUTINE
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif
#endif

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
