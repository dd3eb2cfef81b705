#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// A connection's socket, bound to the concrete executor of the worker's I/O
// context rather than Asio's type-erased one: a completion then runs its
// handler directly, where the type-erased executor would wrap it in a
// function object allocated on the heap for every read and write. (Its
// timeouts are its worker's deadlines, not timers: see TWorker.)
using TExecutor = boost::asio::io_context::executor_type;
using TSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, TExecutor>;
