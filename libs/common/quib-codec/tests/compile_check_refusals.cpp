// Every case of compile_checks.cpp the compiler must refuse, in one compile rather than one each:
// each case in a namespace named for it, so that its test finds its own messages.
#define QUIB_COMPILE_CHECK 1
#define QUIB_COMPILE_CHECK_CASE foreign_member
#include "compile_checks.cpp"
#undef QUIB_COMPILE_CHECK
#undef QUIB_COMPILE_CHECK_CASE

#define QUIB_COMPILE_CHECK 2
#define QUIB_COMPILE_CHECK_CASE foreign_member_modified
#include "compile_checks.cpp"
#undef QUIB_COMPILE_CHECK
#undef QUIB_COMPILE_CHECK_CASE

#define QUIB_COMPILE_CHECK 3
#define QUIB_COMPILE_CHECK_CASE foreign_table
#include "compile_checks.cpp"
#undef QUIB_COMPILE_CHECK
#undef QUIB_COMPILE_CHECK_CASE

#define QUIB_COMPILE_CHECK 4
#define QUIB_COMPILE_CHECK_CASE too_many_fields
#include "compile_checks.cpp"
#undef QUIB_COMPILE_CHECK
#undef QUIB_COMPILE_CHECK_CASE

#define QUIB_COMPILE_CHECK 5
#define QUIB_COMPILE_CHECK_CASE dropped_results
#include "compile_checks.cpp"
