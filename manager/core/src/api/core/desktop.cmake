# The desktop program's data-root, storage, catalogue and settings-page calls on the core
# handle. A module of its own for now; it joins the core API module of this folder.
set(_zyv_api_desktop_dir ${CMAKE_CURRENT_LIST_DIR})
zyv_core_module(NAME api_desktop
  SOURCES ${_zyv_api_desktop_dir}/data_root.cc ${_zyv_api_desktop_dir}/storage.cc
          ${_zyv_api_desktop_dir}/desktop_catalogue.cc ${_zyv_api_desktop_dir}/keys_precision.cc
  DEPS install state download udp_share catalogue store log net util
  LIBS fmt::fmt)
