# The lock check's own test: misuses of the locks must fail to compile. clang's -verify checks that
# tests/compile/lock_misuse.cc gets exactly the diagnostics marked in it, so a lock check that
# silently checks nothing (annotations compiled away, a flag lost) fails the tsa build.
if(BRELVANE_THREAD_SAFETY)
  add_custom_target(lock_misuse_check
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -I${PROJECT_SOURCE_DIR} -Wthread-safety
            -Werror=thread-safety -Werror=dangling
            -Werror=return-stack-address -fsyntax-only -Xclang -verify
            ${PROJECT_SOURCE_DIR}/tests/compile/lock_misuse.cc
    COMMENT "Checking that misused locks fail to compile"
    VERBATIM)
endif()
