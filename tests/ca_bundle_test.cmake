# cmake -DSOURCE=<source dir> -DBUILT=<build>/master/master_ca_bundle.pem
#       -DITEMS=<KIV_MASTER_CA_BUNDLE> -DWORK=<scratch dir> -P ca_bundle_test.cmake
# The master's built-in CA bundle: which files it takes and in which order, what
# the build prints, that a CA that the machine's administrator adds never
# changes it, and that this build's bundle is exactly its configured files.
cmake_minimum_required(VERSION 3.16)
set(failures 0)
function(fail what)
  message(SEND_ERROR "FAILED: ${what}")
endfunction()

set(embed ${SOURCE}/master/embed_ca_bundle.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# A PEM block whose body is NAME.
function(pem out name)
  set(${out} "-----BEGIN CERTIFICATE-----\n${name}\n-----END CERTIFICATE-----\n" PARENT_SCOPE)
endfunction()

# Runs the embedding of ITEMS into WORK/<tag>.cpp: its bytes in BYTES_OUT,
# what it printed in OUTPUT_OUT, its status in STATUS_OUT.
function(embed tag items bytes_out output_out status_out)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DITEMS=${items}" -DOUT=${WORK}/${tag}.cpp -P ${embed}
                  OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status)
  set(bytes "")
  if(EXISTS ${WORK}/${tag}.pem)
    file(READ ${WORK}/${tag}.pem bytes)
  endif()
  set(${bytes_out} "${bytes}" PARENT_SCOPE)
  set(${output_out} "${output}${error}" PARENT_SCOPE)
  set(${status_out} "${status}" PARENT_SCOPE)
endfunction()

# A Debian-like machine under WORK/root: the packaged set, and the machine's
# trust store built from it the way the distribution's tool does.
set(root ${WORK}/root)
set(dist ${root}/usr/share/ca-certificates/mozilla)
set(store ${root}/etc/ssl/certs/ca-certificates.crt)
pem(a "AAAA")
pem(b "BBBB")
pem(z "ZZZZ")
# Written in an order other than the bundle's; "B" sorts before "a" in byte
# order (a locale's order puts it after), and one file lacks its last newline.
file(WRITE ${dist}/z_root.crt "${z}")
file(WRITE ${dist}/a_root.crt "${a}")
file(WRITE ${dist}/B_root.crt "${b}")
file(WRITE ${dist}/m_root.crt "-----BEGIN CERTIFICATE-----\nMMMM\n-----END CERTIFICATE-----")
file(WRITE ${dist}/README "not a certificate\n")
file(MAKE_DIRECTORY ${dist}/sub.crt)
set(want "${b}${a}-----BEGIN CERTIFICATE-----\nMMMM\n-----END CERTIFICATE-----\n${z}")
file(WRITE ${store} "${want}")

embed(clean "${dist}" bytes output status)
if(NOT status EQUAL 0)
  fail("embedding a directory: ${output}")
endif()
if(NOT bytes STREQUAL want)
  fail("a directory gives its *.crt files in byte order of their names, each ending in a newline; got\n${bytes}")
endif()
string(SHA256 want_sha256 "${want}")
string(LENGTH "${want}" want_size)
if(NOT output MATCHES "4 certificates, ${want_size} bytes, SHA-256 ${want_sha256}")
  fail("the build prints the count and SHA-256 of the bundle; printed: ${output}")
endif()
file(READ ${WORK}/clean.cpp cpp)
if(NOT cpp MATCHES "master_ca_bundle_size = ${want_size};")
  fail("the embedded array has the bundle's length")
endif()

# The administrator adds a local CA, as the distribution documents it.
pem(local "LOCALCA")
file(WRITE ${root}/usr/local/share/ca-certificates/local.crt "${local}")
file(APPEND ${store} "${local}")
embed(local "${dist}" with_local output status)
if(NOT with_local STREQUAL bytes)
  fail("a local CA added to the machine changes the bundle")
endif()
embed(store "${store}" from_store output status)
if(NOT from_store MATCHES "LOCALCA")
  fail("the machine's trust store (the former default) should hold the local CA this test adds")
endif()

# A list: the packaged set, then a file of its own (as a test build adds its test CA).
pem(extra "EXTRA")
file(WRITE ${WORK}/test-ca.pem "${extra}")
embed(list "${dist};${WORK}/test-ca.pem" bytes output status)
if(NOT bytes STREQUAL "${want}${extra}" OR NOT output MATCHES "5 certificates")
  fail("a list is joined in its order: ${output}")
endif()

# What cannot make a bundle fails the build.
file(MAKE_DIRECTORY ${WORK}/empty)
# (The messages are wrapped at any space.)
foreach(case "${WORK}/missing|does[ \n]+not[ \n]+exist" "${WORK}/empty|no[ \n]+\\*\\.crt[ \n]+file")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 item)
  list(GET case 1 message)
  embed(bad "${item}" bytes output status)
  if(status EQUAL 0 OR NOT output MATCHES "${message}")
    fail("${item} must fail the build with '${message}': status ${status}, ${output}")
  endif()
endforeach()

# This build's bundle: exactly the configured files, in order.
include(${SOURCE}/master/ca_bundle.cmake)
kiv_ca_bundle_read(configured count sha256 ${ITEMS})
file(READ ${BUILT} built)
if(NOT built STREQUAL configured)
  fail("${BUILT} is not the bundle of ${ITEMS}")
endif()
# With the default, none of this machine's local additions is in it.
if(ITEMS STREQUAL "/usr/share/ca-certificates/mozilla")
  file(GLOB_RECURSE additions /usr/local/share/ca-certificates/*.crt)
  foreach(f ${additions})
    file(STRINGS ${f} lines REGEX "^[A-Za-z0-9+/=]+$")
    string(JOIN "\n" body ${lines})
    string(FIND "${built}" "${body}" at)
    if(body AND NOT at EQUAL -1)
      fail("the local CA ${f} of this machine is in the built-in bundle")
    endif()
  endforeach()
  list(LENGTH additions n)
  message(STATUS "built-in bundle: ${count} certificates, SHA-256 ${sha256}; ${n} local CA file(s) on this machine left out")
endif()
