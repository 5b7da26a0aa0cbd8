# The exported surface of libcorvalent.so against SYMBOLS_FILE and the headers
# in HEADERS (Include/): "in Include/ <=> exported".
#  1. every plain name listed is exported;
#  2. every class listed ("class Name") carries the export macro in a header and
#     has symbols (typeinfo, vtable or members) exported;
#  3. every class a header marks for export is listed;
#  4. no top-level class in a header lacks the export macro, every function
#     or variable a header marks is exported, and no record or function a
#     header declares without the macro has code that stays hidden
#     (STATIC_LIB holds every object, hidden or not);
#  5. every symbol of our namespace, and every plain name, the library exports
#     belongs to a listed class or to a function or variable a header exports.
# Arguments: LIB, STATIC_LIB, SYMBOLS_FILE, HEADERS.
cmake_minimum_required(VERSION 3.20)
function(nm_defined out)
  execute_process(COMMAND nm ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

nm_defined(plain -D --defined-only ${LIB})
nm_defined(demangled -D -C --defined-only ${LIB})
nm_defined(hidden -C --defined-only ${STATIC_LIB})

set(problems "")

# The list: plain names, and "class Name" lines.
file(STRINGS ${SYMBOLS_FILE} lines REGEX "^[A-Za-z_]")
set(wanted_plain "")
set(wanted_classes "")
foreach(line ${lines})
  if(line MATCHES "^class +([A-Za-z_0-9]+)$")
    list(APPEND wanted_classes ${CMAKE_MATCH_1})
  else()
    list(APPEND wanted_plain ${line})
  endif()
endforeach()

# What the headers say.
file(GLOB_RECURSE headers ${HEADERS}/*.h)
set(marked_classes "")
set(marked_names "")
set(records "")
foreach(h ${headers})
  file(READ ${h} text)
  string(REGEX MATCHALL "(class|struct) CORVALENT_API [A-Za-z_0-9]+" hits "${text}")
  foreach(hit ${hits})
    string(REGEX REPLACE ".* " "" name "${hit}")
    list(APPEND marked_classes ${name})
  endforeach()
  # Exported functions and variables: the last name before "(" or "[" or ";".
  file(STRINGS ${h} decls REGEX "CORVALENT_API [^{]*[A-Za-z_0-9]+[ \t]*[(\\[;]")
  foreach(d ${decls})
    if(d MATCHES "(class|struct) CORVALENT_API|^[ \t]*#")
      continue()
    endif()
    string(REGEX MATCH "([A-Za-z_][A-Za-z_0-9]*)[ \t]*[(\\[;]" m "${d}")
    list(APPEND marked_names ${CMAKE_MATCH_1})
  endforeach()
  # Top-level functions declared without the macro (at the start of a line).
  file(STRINGS ${h} fdecls REGEX "^[A-Za-z_][^#/=]*[ *&]([A-Za-z_][A-Za-z_0-9]*)\\(")
  foreach(d ${fdecls})
    if(d MATCHES "CORVALENT_API|^(static|inline|template|typedef|using|namespace|enum|class|struct|constexpr) ")
      continue()
    endif()
    string(REGEX MATCH "([A-Za-z_][A-Za-z_0-9]*)\\(" m "${d}")
    list(APPEND records ${CMAKE_MATCH_1})
  endforeach()
  # Top-level classes and records (declared at the start of a line).
  file(STRINGS ${h} tops REGEX "^(class|struct) [A-Za-z_0-9]+[^;]*$")
  foreach(t ${tops})
    if(t MATCHES "CORVALENT_API")
      continue()
    endif()
    string(REGEX MATCH "^(class|struct) ([A-Za-z_0-9]+)" m "${t}")
    if(CMAKE_MATCH_1 STREQUAL "class")
      file(RELATIVE_PATH rel ${HEADERS} ${h})
      list(APPEND problems "${rel}: class ${CMAKE_MATCH_2} is in Include/ but not exported")
    else()
      list(APPEND records ${CMAKE_MATCH_2})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES marked_classes)
list(REMOVE_DUPLICATES marked_names)

# 1.
foreach(sym ${wanted_plain})
  string(REGEX MATCH " [TDBRVW] ${sym}\n" hit "${plain}")
  if(NOT hit)
    list(APPEND problems "not exported: ${sym}")
  endif()
endforeach()

# 2. and 3.
foreach(name ${marked_names})
  string(REGEX MATCH " [TDBRVWu] (Norvi::(Corvalent|Fendolite)::)?${name}(\\(|\\[|\n)" hit "${demangled}")
  if(NOT hit)
    list(APPEND problems "${name} is marked CORVALENT_API in a header but not exported")
  endif()
endforeach()
foreach(cls ${wanted_classes})
  if(NOT cls IN_LIST marked_classes)
    list(APPEND problems "class ${cls} is listed but no header marks it CORVALENT_API")
  endif()
  string(REGEX MATCH " Norvi::(Corvalent|Fendolite)::([A-Za-z_0-9]+::)*${cls}(::|\n)" hit "${demangled}")
  if(NOT hit)
    list(APPEND problems "class ${cls} has no exported symbol (typeinfo, vtable or member)")
  endif()
endforeach()
foreach(cls ${marked_classes})
  if(NOT cls IN_LIST wanted_classes)
    list(APPEND problems "class ${cls} is exported by a header but not listed in ${SYMBOLS_FILE}")
  endif()
endforeach()

# 4. Records and functions a host sees must not need hidden code.
foreach(rec ${records})
  string(REGEX MATCH "\n[0-9a-f]+ [Tt] Norvi::Corvalent::${rec}(::|\\()[^\n]*" hit "${hidden}")
  if(hit)
    string(REGEX MATCH " [Tt] Norvi::Corvalent::${rec}(::|\\()[^\n]*" hit2 "${demangled}")
    if(NOT hit2)
      string(STRIP "${hit}" hit)
      list(APPEND problems "${rec} is declared in Include/ but its code is hidden: ${hit}")
    endif()
  endif()
endforeach()

# 5. Nothing internal is exported.
set(allowed ${wanted_classes} ${marked_names} ${wanted_plain})
string(REPLACE "\n" ";" rows "${demangled}")
set(stray "")
foreach(row ${rows})
  if(NOT row MATCHES "^[0-9a-f]* *[A-Za-z] (.*)$")
    continue()
  endif()
  set(sym "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for|non-virtual thunk to|virtual thunk to) " "" sym "${sym}")
  if(sym MATCHES "^Norvi::(Corvalent|Fendolite)::([A-Za-z_0-9]+)")
    set(owner ${CMAKE_MATCH_2})
  elseif(sym MATCHES "^[A-Za-z_][A-Za-z_0-9]*$")
    set(owner ${sym})
  else()
    # Other namespaces: the platform stand-ins (default visibility, they are
    # libraries of their own in the product) and standard-library templates.
    continue()
  endif()
  if(NOT owner IN_LIST allowed)
    list(APPEND stray "${sym}")
  endif()
endforeach()
if(stray)
  list(REMOVE_DUPLICATES stray)
  list(APPEND problems "exported but declared by no exported header: ${stray}")
endif()

if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "exported surface:\n  ${problems}")
endif()
list(LENGTH wanted_plain np)
list(LENGTH wanted_classes nc)
message(STATUS "exported surface matches: ${np} plain names, ${nc} classes")
