// The members a module hands over by address: its processing functions,
// which the host calls, and its delayed calls, which the base calls.
//
// The host calls a processing function through the record's
// process_function as a plain caller-cleans function with the object as its
// first stack argument. A member declared
//
//     void SE_CDECL sub_process(long start, long count);
//
// is exactly that. i686 Windows compilers make every other member
// callee-cleans with the object in ECX, and convert such a member to the
// base's processing type without a word; every host would then call it
// wrongly. So SEModule_base::setSubProcess and asSubProcess take a member
// only when its shape is right, and otherwise stop the compilation with a
// message that says what to write. Natively (i386 Linux) every member is
// caller-cleans and SE_CDECL changes nothing.
//
// Delayed calls (RunDelayed) come back through the base, which calls them as
// ordinary members: they are declared without SE_CDECL.
#pragma once

#include <type_traits>

#include "se_types.h"

class SEModule_base;

namespace se_members {

// What a member pointer type is, as a processing function. `Plain` is the
// same member without noexcept, which the base's type does not carry.
template <typename Member>
struct processing {
  static constexpr bool shape = false;          // void (C::*)(long, long)
  static constexpr bool caller_cleans = false;  // declared SE_CDECL
  typedef void Class;
  typedef void Plain;
};

template <typename C>
struct processing<void (SE_CDECL C::*)(long, long)> {
  static constexpr bool shape = true;
  static constexpr bool caller_cleans = true;
  typedef C Class;
  typedef void (SE_CDECL C::*Plain)(long, long);
};

template <typename C>
struct processing<void (SE_CDECL C::*)(long, long) noexcept>
    : processing<void (SE_CDECL C::*)(long, long)> {};

#if defined(_WIN32)
// Here a member without SE_CDECL is a type of its own.
template <typename C>
struct processing<void (C::*)(long, long)> {
  static constexpr bool shape = true;
  static constexpr bool caller_cleans = false;
  typedef C Class;
  typedef void Plain;
};

template <typename C>
struct processing<void (C::*)(long, long) noexcept> : processing<void (C::*)(long, long)> {};
#endif

// What a member pointer type is, as a delayed call.
template <typename Member>
struct delayed {
  static constexpr bool shape = false;     // void (C::*)()
  static constexpr bool ordinary = false;  // the compiler's own member convention
  typedef void Class;
  typedef void Plain;
};

template <typename C>
struct delayed<void (C::*)()> {
  static constexpr bool shape = true;
  static constexpr bool ordinary = true;
  typedef C Class;
  typedef void (C::*Plain)();
};

template <typename C>
struct delayed<void (C::*)() noexcept> : delayed<void (C::*)()> {};

#if defined(_WIN32)
template <typename C>
struct delayed<void (SE_CDECL C::*)()> {
  static constexpr bool shape = true;
  static constexpr bool ordinary = false;
  typedef C Class;
  typedef void Plain;
};

template <typename C>
struct delayed<void (SE_CDECL C::*)() noexcept> : delayed<void (SE_CDECL C::*)()> {};
#endif

template <typename Class>
constexpr bool is_module_class() {
  return std::is_base_of<SEModule_base, Class>::value;
}

template <typename Member>
constexpr bool is_processing() {
  typedef processing<Member> is;
  if constexpr (is::shape && is::caller_cleans) return is_module_class<typename is::Class>();
  return false;
}

template <typename Member>
constexpr bool is_delayed() {
  typedef delayed<Member> is;
  if constexpr (is::shape && is::ordinary) return is_module_class<typename is::Class>();
  return false;
}

// The checks, each a static_assert whose message the author sees where the
// member is handed over.
template <typename Member>
constexpr void check_processing() {
  typedef processing<Member> is;
  static_assert(!is::shape || is::caller_cleans,
                "The host calls a processing function caller-cleans, with the object as its "
                "first stack argument: declare the member "
                "'void SE_CDECL name(long start, long count)'. Without SE_CDECL this compiler "
                "passes the object in ECX and has the member pop its own arguments.");
  static_assert(is::shape,
                "A processing function is a member declared "
                "'void SE_CDECL name(long start, long count)'.");
  static_assert(!is::shape || is_module_class<typename is::Class>(),
                "A processing function is a member of the module class, which derives from "
                "SEModule_base.");
}

template <typename Member>
constexpr void check_delayed() {
  typedef delayed<Member> is;
  static_assert(!is::shape || is::ordinary,
                "A delayed call comes back through SEModule_base, which calls it as an "
                "ordinary member: declare it 'void name()', without SE_CDECL.");
  static_assert(is::shape, "A delayed call is a member declared 'void name()'.");
  static_assert(!is::shape || is_module_class<typename is::Class>(),
                "A delayed call is a member of the module class, which derives from "
                "SEModule_base.");
}

}  // namespace se_members
