# The desktop's live event stream: 100,000 event lines from a socket peer through the stream
# reader into a storing sink, beside a bare line reader of the same lines, and the reading and
# conversion of one 1,000-event reply. With the desktop harness and app/ui's node_modules also the
# same lines under Xvfb into the page, where the front end's store takes them (the page's script
# is bundled from bench/ui/app_stream/page.ts by app/ui's esbuild).
if(TARGET hv_app_daemon AND TARGET hv_app_test_support)
  hv_bench(NAME app_stream SOURCES ${HV_BENCH_DIR}/app_stream_bench.cpp DEPS hv_app_daemon hv_app_test_support hv_common)
  set(HV_APP_STREAM_UI ${CMAKE_SOURCE_DIR}/app/ui)
  set(HV_APP_STREAM_ESBUILD ${HV_APP_STREAM_UI}/node_modules/.bin/esbuild)
  if(TARGET hv_app_desktop_harness AND EXISTS ${HV_APP_STREAM_ESBUILD})
    set(HV_APP_STREAM_PAGE_JS ${CMAKE_BINARY_DIR}/bench/app_stream_page.js)
    file(GLOB HV_APP_STREAM_PAGE_SOURCES CONFIGURE_DEPENDS ${HV_APP_STREAM_UI}/src/store/*.ts
      ${HV_APP_STREAM_UI}/src/bridge/*.ts)
    add_custom_command(OUTPUT ${HV_APP_STREAM_PAGE_JS}
      COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${HV_APP_STREAM_UI}/node_modules ${HV_APP_STREAM_ESBUILD}
              ${HV_BENCH_DIR}/ui/app_stream/page.ts --bundle --format=iife --target=es2020 --log-level=warning
              --outfile=${HV_APP_STREAM_PAGE_JS}
      DEPENDS ${HV_BENCH_DIR}/ui/app_stream/page.ts ${HV_APP_STREAM_PAGE_SOURCES}
      COMMENT "Bundling the app_stream benchmark page" VERBATIM)
    add_custom_target(bench_app_stream_page DEPENDS ${HV_APP_STREAM_PAGE_JS})
    add_dependencies(bench_app_stream bench_app_stream_page halvorin-app-test)
    target_link_libraries(bench_app_stream PRIVATE hv_app_desktop_harness)
    target_compile_definitions(bench_app_stream PRIVATE HV_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      HV_APP_STREAM_PAGE="${HV_APP_STREAM_PAGE_JS}")
  endif()
endif()
