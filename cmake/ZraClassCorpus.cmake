# Class files the class-file tests, the fuzzer and the benchmark read: JDK
# 17's java.base classes, extracted from the pinned JDK's modules image at
# build time, and fixtures compiled with the pinned javac (also for release 8).
# A build folder may read the corpus of another one as it stands instead of
# making its own (the sanitizer and fuzzer builds of scripts/test.sh).
set(ZRA_CLASS_CORPUS_FROM "" CACHE PATH "The class-corpus folder of a finished build, read and never rebuilt")
if(ZRA_CLASS_CORPUS_FROM)
  set(ZRA_CLASS_CORPUS_DIR ${ZRA_CLASS_CORPUS_FROM})
else()
  set(ZRA_CLASS_CORPUS_DIR ${CMAKE_BINARY_DIR}/class-corpus)
endif()
set(ZRA_JAVA_BASE_DIR ${ZRA_CLASS_CORPUS_DIR}/java-base/java.base)
set(ZRA_CLASS_FIXTURES_DIR ${ZRA_CLASS_CORPUS_DIR}/fixtures)
set(ZRA_CLASS_FIXTURES8_DIR ${ZRA_CLASS_CORPUS_DIR}/fixtures-8)
set(ZRA_JAVA_BASE_STAMP ${ZRA_CLASS_CORPUS_DIR}/java-base.stamp)
set(ZRA_CLASS_FIXTURES_STAMP ${ZRA_CLASS_CORPUS_DIR}/fixtures.stamp)
set(ZRA_ARR_FIXTURES_DIR ${ZRA_CLASS_CORPUS_DIR}/arr-fixtures)
set(ZRA_ARR_COMPANION_DIR ${ZRA_CLASS_CORPUS_DIR}/arr-companion)
set(ZRA_ARR_FIXTURES_STAMP ${ZRA_CLASS_CORPUS_DIR}/arr-fixtures.stamp)
if(ZRA_CLASS_CORPUS_FROM)
  foreach(stamp ${ZRA_JAVA_BASE_STAMP} ${ZRA_CLASS_FIXTURES_STAMP} ${ZRA_ARR_FIXTURES_STAMP})
    if(NOT EXISTS ${stamp})
      message(FATAL_ERROR "ZRA_CLASS_CORPUS_FROM: ${stamp} missing, the corpus there is not finished")
    endif()
  endforeach()
  add_custom_target(zra_class_corpus)
  add_custom_target(zra_arr_fixtures)
  return()
endif()
set(ZRA_JIMAGE ${ZRA_JAVA_HOME}/bin/jimage)
set(ZRA_CORPUS_JAVAC ${ZRA_JAVA_HOME}/bin/javac)

# A method of 65534 bytes of code, one short of the limit: 8186 statements
# of 8 bytes and 6 of 7 bytes around 4 bytes of frame. The constants repeat
# every 100 statements: appending 8186 statements one by one copies the growing
# text each time and takes seconds of every configure.
set(block "")
foreach(i RANGE 1 100)
  math(EXPR c "${i} % 100 + 7")
  string(APPEND block "        s = s * 31 + ${c};\n")
endforeach()
string(REPEAT "${block}" 81 body)
foreach(i RANGE 8101 8186)
  math(EXPR c "${i} % 100 + 7")
  string(APPEND body "        s = s * 31 + ${c};\n")
endforeach()
set(big "public class BigMethod {\n    public static int run(int a) {\n        int s = a;\n${body}")
foreach(c RANGE 1 5)
  string(APPEND big "        s = s * 31 + ${c};\n")
endforeach()
string(APPEND big "        s = s * 31 + 1;\n        return s;\n    }\n}\n")
file(WRITE ${ZRA_CLASS_CORPUS_DIR}/gen/BigMethod.java.new "${big}")
configure_file(${ZRA_CLASS_CORPUS_DIR}/gen/BigMethod.java.new ${ZRA_CLASS_CORPUS_DIR}/gen/BigMethod.java COPYONLY)

add_custom_command(OUTPUT ${ZRA_JAVA_BASE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZRA_CLASS_CORPUS_DIR}/java-base
  COMMAND ${ZRA_JIMAGE} extract --include regex:/java.base/.* --dir ${ZRA_CLASS_CORPUS_DIR}/java-base
          ${ZRA_JAVA_HOME}/lib/modules
  COMMAND ${CMAKE_COMMAND} -E touch ${ZRA_JAVA_BASE_STAMP}
  DEPENDS ${ZRA_JAVA_HOME}/lib/modules
  COMMENT "Extracting java.base from the JDK's modules image"
  VERBATIM)

file(GLOB ZRA_CLASS_FIXTURE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/test/classfile/*.java)
list(APPEND ZRA_CLASS_FIXTURE_SOURCES ${ZRA_CLASS_CORPUS_DIR}/gen/BigMethod.java)
add_custom_command(OUTPUT ${ZRA_CLASS_FIXTURES_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZRA_CLASS_FIXTURES_DIR} ${ZRA_CLASS_FIXTURES8_DIR}
  COMMAND ${ZRA_CORPUS_JAVAC} -g -encoding UTF-8 -d ${ZRA_CLASS_FIXTURES_DIR} ${ZRA_CLASS_FIXTURE_SOURCES}
  COMMAND ${ZRA_CORPUS_JAVAC} --release 8 -g -encoding UTF-8 -d ${ZRA_CLASS_FIXTURES8_DIR} ${ZRA_CLASS_FIXTURE_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${ZRA_CLASS_FIXTURES_STAMP}
  DEPENDS ${ZRA_CLASS_FIXTURE_SOURCES}
  COMMENT "Compiling the class-file fixtures"
  VERBATIM)
add_custom_target(zra_class_corpus ALL DEPENDS ${ZRA_JAVA_BASE_STAMP} ${ZRA_CLASS_FIXTURES_STAMP})

# Array-allocation fixtures: ArrFixture, compiled against the companion
# stand-in (its own folder, for the bootstrap class path), and two classes
# whose run(int) has one array allocation in 65530 and 65531 bytes of code:
# the hook's 4 bytes bring the first to the 65534-byte limit and the second
# past it.
# 13 bytes around <eights> statements of 8 bytes and <sevens> of 7.
function(zra_arr_big_method class eights sevens)
  set(src "package zra.arr;\n\npublic class ${class} {\n    public static int run(int a) {\n        int s = a;\n")
  string(APPEND src "        int[] arr = new int[a];\n        s += arr.length;\n")
  foreach(i RANGE 1 ${eights})
    math(EXPR c "${i} % 100 + 7")
    string(APPEND src "        s = s * 31 + ${c};\n")
  endforeach()
  foreach(c RANGE 1 ${sevens})
    string(APPEND src "        s = s * 31 + ${c};\n")
  endforeach()
  string(APPEND src "        return s;\n    }\n}\n")
  file(WRITE ${ZRA_CLASS_CORPUS_DIR}/gen/${class}.java.new "${src}")
  configure_file(${ZRA_CLASS_CORPUS_DIR}/gen/${class}.java.new ${ZRA_CLASS_CORPUS_DIR}/gen/${class}.java COPYONLY)
endfunction()
zra_arr_big_method(ArrBigFits 8187 3)
zra_arr_big_method(ArrBigOver 8188 2)

file(GLOB_RECURSE ZRA_ARR_COMPANION_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/test/arrays/companion/*.java)
file(GLOB_RECURSE ZRA_ARR_FIXTURE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/test/arrays/fixtures/*.java)
list(APPEND ZRA_ARR_FIXTURE_SOURCES ${ZRA_CLASS_CORPUS_DIR}/gen/ArrBigFits.java ${ZRA_CLASS_CORPUS_DIR}/gen/ArrBigOver.java)
add_custom_command(OUTPUT ${ZRA_ARR_FIXTURES_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZRA_ARR_FIXTURES_DIR} ${ZRA_ARR_COMPANION_DIR}
  COMMAND ${ZRA_CORPUS_JAVAC} -g -encoding UTF-8 -d ${ZRA_ARR_COMPANION_DIR} ${ZRA_ARR_COMPANION_SOURCES}
  COMMAND ${ZRA_CORPUS_JAVAC} -g -encoding UTF-8 -cp ${ZRA_ARR_COMPANION_DIR} -d ${ZRA_ARR_FIXTURES_DIR}
          ${ZRA_ARR_FIXTURE_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${ZRA_ARR_FIXTURES_STAMP}
  DEPENDS ${ZRA_ARR_COMPANION_SOURCES} ${ZRA_ARR_FIXTURE_SOURCES}
  COMMENT "Compiling the array-allocation fixtures"
  VERBATIM)
add_custom_target(zra_arr_fixtures ALL DEPENDS ${ZRA_ARR_FIXTURES_STAMP})
