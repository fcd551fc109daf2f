/*
 * Maps numeric function ids to core calls and carries each call from a message in bytes to an
 * answer in bytes. A table entry reads its arguments through a WireReader and is either
 * synchronous or asynchronous. The synchronous path decodes, calls and encodes on the caller's
 * thread and returns the answer. The asynchronous path decodes on the caller's thread, queues a
 * job that owns its arguments, and posts the answer to the port. Captured faults on either path
 * become a report in place of the answer.
 */
#include "bridge/dispatch.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/core/core_api.h"
#include "bridge/records.h"

namespace zyv::bridge {

namespace {

// Left without a general body, so a table function with an argument type that has no
// specialisation below fails the build instead of misreading the message.
template <class T>
T read_arg(WireReader& r);
template <>
std::string read_arg<std::string>(WireReader& r) {
  return r.read_text();
}
template <>
std::uint32_t read_arg<std::uint32_t>(WireReader& r) {
  return r.read_u32();
}
template <>
bool read_arg<bool>(WireReader& r) {
  return r.read_bool();
}
template <>
std::optional<std::string> read_arg<std::optional<std::string>>(WireReader& r) {
  return r.read_optional_text();
}
template <>
std::vector<std::string> read_arg<std::vector<std::string>>(WireReader& r) {
  return r.read_text_list();
}

// Status 0, then the answer; a unit answer is the status byte alone.
template <class F>
std::vector<std::uint8_t> answer_of(F&& call) {
  // A call that throws unwinds past this buffer, so the status 0 already written never gets out.
  WireWriter w;
  w.status(kStatusOk);
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    call();
  } else {
    put(w, call());
  }
  return std::move(w).take();
}

// The parameter types come from the function pointer; decay strips references and const, so the
// tuple owns its values. For core_app_mcp_port_set that means a text, then a u32.
template <class R, class... A>
std::vector<std::uint8_t> run_sync(R (*fn)(A...), WireReader& r) {
  // Braced initialisation reads the arguments left to right, in table order.
  std::tuple<std::decay_t<A>...> args{read_arg<std::decay_t<A>>(r)...};
  // Comes before the call: if it throws, the core function has not run.
  r.finish();
  return answer_of([&] { return std::apply(fn, std::move(args)); });
}

// The function is a template argument, so the lambda captures nothing. The null async slot makes
// dispatch_async treat the id as unknown.
template <auto Fn>
Entry sync_entry(std::string_view name) {
  return Entry{name, [](WireReader& r) { return run_sync(Fn, r); }, nullptr};
}

// The library's core writes and reads its JSON with ascending keys.
api::CoreInit core_init_sorted(std::optional<std::string> default_root) {
  // A table function may take wire arguments only, so the key order is bound here; the entry keeps
  // the name "core_init".
  return api::core_init(std::move(default_root), JsonOrder::sorted);
}

// Takes no arguments: finish runs at decode time, and the job builds and encodes the record later.
template <class T>
Entry default_entry(std::string_view name) {
  return Entry{name, nullptr, [](WireReader& r) -> AsyncJob {
                 r.finish();
                 return [] { return answer_of([] { return empty_record<T>(); }); };
               }};
}

// The ids are what callers send, so renumbering an entry leads them to another function. Add each
// id once, since emplace does not replace an earlier entry. Ids 8, 14, 28 and 54 have no entry and
// are answered as unknown.
Table build_table() {
  Table t;
  auto add = [&](std::int32_t id, Entry e) { t.emplace(id, std::move(e)); };
  // Default records.
  add(1, default_entry<catalogue::AppInfo>("app_info_default"));
  add(2, default_entry<app::AppStatus>("app_status_default"));
  add(3, default_entry<store::ConfigDto>("config_dto_default"));
  add(22, default_entry<api::CoreInit>("core_init_default"));
  add(41, default_entry<api::CorePaths>("core_paths_default"));
  add(48, default_entry<install::DepEntry>("dep_entry_default"));
  add(49, default_entry<install::DownloadFileProgress>("download_file_progress_default"));
  add(51, default_entry<install::InstallOutcome>("install_outcome_default"));
  add(52, default_entry<install::InstallProgress>("install_progress_default"));
  add(53, default_entry<store::InstalledApp>("installed_app_default"));
  add(55, default_entry<state::ManagerUpdatePlan>("manager_update_plan_default"));
  add(56, default_entry<state::ManagerUpdateStatus>("manager_update_status_default"));
  add(57, default_entry<catalogue::ManifestResult>("manifest_result_default"));
  add(58, default_entry<install::ManualModelInfo>("manual_model_info_default"));
  add(59, default_entry<store::PrecisionEntry>("precision_entry_default"));
  add(60, default_entry<ShippedState>("shipped_state_default"));
  // Asynchronous working functions.
  add(39, Entry{"core_mcp_session", nullptr, [](WireReader& r) -> AsyncJob {
                  std::string arg = r.read_text();
                  r.finish();
                  // The reader is gone when the job runs, so the text is moved into the job.
                  // `mutable` lets it be moved on into the call, which makes this a job for one
                  // run.
                  return [arg = std::move(arg)]() mutable {
                    return answer_of([&] { return api::core_mcp_session(std::move(arg)); });
                  };
                }});
  add(50, Entry{"init_app", nullptr, [](WireReader& r) -> AsyncJob {
                  r.finish();
                  return [] { return answer_of([] { init_fault_diagnostics(); }); };
                }});
  // Synchronous working functions.
  add(4, sync_entry<&api::core_app_mcp_port_set>("core_app_mcp_port_set"));
  add(5, sync_entry<&api::core_app_statuses>("core_app_statuses"));
  add(6, sync_entry<&api::core_apply_config_json>("core_apply_config_json"));
  add(7, sync_entry<&api::core_apps>("core_apps"));
  add(9, sync_entry<&api::core_config_get>("core_config_get"));
  add(10, sync_entry<&api::core_config_save>("core_config_save"));
  add(11, sync_entry<&api::core_config_set_deepseek>("core_config_set_deepseek"));
  add(12, sync_entry<&api::core_config_set_fp16>("core_config_set_fp16"));
  add(13, sync_entry<&api::core_config_set_jianying>("core_config_set_jianying"));
  add(15, sync_entry<&api::core_config_set_model_precision>("core_config_set_model_precision"));
  add(16, sync_entry<&api::core_consent_accept>("core_consent_accept"));
  add(17, sync_entry<&api::core_consent_accepted>("core_consent_accepted"));
  add(18, sync_entry<&api::core_debug_state_json>("core_debug_state_json"));
  add(19, sync_entry<&api::core_deps>("core_deps"));
  add(20, sync_entry<&api::core_deps_install_start>("core_deps_install_start"));
  add(21, sync_entry<&core_init_sorted>("core_init"));
  add(23, sync_entry<&api::core_install_outcome>("core_install_outcome"));
  add(24, sync_entry<&api::core_install_progress>("core_install_progress"));
  add(25, sync_entry<&api::core_install_start>("core_install_start"));
  add(26, sync_entry<&api::core_installing>("core_installing"));
  add(27, sync_entry<&api::core_launch_app>("core_launch_app"));
  add(29, sync_entry<&api::core_log_error>("core_log_error"));
  add(30, sync_entry<&api::core_manager_update_apply>("core_manager_update_apply"));
  add(31, sync_entry<&api::core_manager_update_available>("core_manager_update_available"));
  add(32, sync_entry<&api::core_manager_update_plan>("core_manager_update_plan"));
  add(33, sync_entry<&api::core_manager_update_start>("core_manager_update_start"));
  add(34, sync_entry<&api::core_manager_update_status>("core_manager_update_status"));
  add(35, sync_entry<&api::core_manager_update_version>("core_manager_update_version"));
  add(36, sync_entry<&api::core_manifest_raw>("core_manifest_raw"));
  add(37, sync_entry<&api::core_manual_model_info>("core_manual_model_info"));
  add(38, sync_entry<&api::core_manual_models>("core_manual_models"));
  add(40, sync_entry<&api::core_paths>("core_paths"));
  add(42, sync_entry<&api::core_pending_logs>("core_pending_logs"));
  add(43, sync_entry<&api::core_refresh_manifest>("core_refresh_manifest"));
  add(44, sync_entry<&api::core_run_mcp>("core_run_mcp"));
  add(45, sync_entry<&api::core_shutdown>("core_shutdown"));
  add(46, sync_entry<&api::core_upload_now>("core_upload_now"));
  add(47, sync_entry<&api::core_version>("core_version"));
  return t;
}

std::string unknown_id(std::int32_t id) { return fmt::format("unknown function id {}", id); }

// The fault report, or nothing when even that cannot be built.
std::optional<std::vector<std::uint8_t>> report_of(const std::string& text) {
  // Building the report can itself throw, for instance when memory runs out. The dispatchers call
  // this outside run_captured, so the exception is stopped here.
  try {
    return fault_report(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

const Table& bridge_table() {
  static const Table table = build_table();
  return table;
}

SyncAnswer dispatch_sync(const Table& table, std::int32_t func_id, std::uint8_t* message,
                         std::int32_t vector_length, std::int32_t data_length) {
  ensure_handler();
  auto it = table.find(func_id);
  // An id that exists but is asynchronous ends here too: 39 gives "unknown function id 39". No
  // reader has been given the message yet, so it is freed by hand.
  if (it == table.end() || !it->second.sync) {
    vec_free(message);
    auto r = report_of(unknown_id(func_id));
    return r ? make_sync_answer(*r) : SyncAnswer{nullptr, 0};
  }
  const Entry& entry = it->second;
  CallLabel label{entry.name, true, 0};
  std::vector<std::uint8_t> answer;
  auto fault = run_captured(label, [&] {
    // The reader gets vec_free along with the message, which is why this path does not free it
    // itself.
    WireReader reader(message, vector_length, data_length, &vec_free);
    answer = entry.sync(reader);
  });
  if (fault) {
    auto r = report_of(*fault);
    // The null answer is left for the case where not even the report could be built.
    if (!r) return {nullptr, 0};
    answer = std::move(*r);
  }
  return make_sync_answer(answer);
}

void dispatch_async(const Table& table, std::int32_t func_id, std::int64_t port,
                    std::uint8_t* message, std::int32_t vector_length, std::int32_t data_length) {
  ensure_handler();
  auto it = table.find(func_id);
  if (it == table.end() || !it->second.async) {
    vec_free(message);
    if (auto r = report_of(unknown_id(func_id))) post(port, *r);
    return;
  }
  const Entry& entry = it->second;
  CallLabel label{entry.name, false, port};
  AsyncJob job;
  auto fault = run_captured(label, [&] {
    WireReader reader(message, vector_length, data_length, &vec_free);
    job = entry.async(reader);
  });
  // A fault while decoding is posted at once, and no job is queued.
  if (fault) {
    if (auto r = report_of(*fault)) post(port, *r);
    return;
  }
  // The job can outlive this call, so it holds no reference to the entry. The characters behind
  // the name must live until the job has run.
  std::string_view name = entry.name;
  queue_job([name, port, job = std::move(job)] {
    // The job needs its own label, as the first one sits on the stack of a call that may have
    // returned.
    CallLabel worker_label{name, false, port};
    std::vector<std::uint8_t> answer;
    auto worker_fault = run_captured(worker_label, [&] { answer = job(); });
    if (worker_fault) {
      auto r = report_of(*worker_fault);
      // Without a report nothing is posted, so the port gets no answer to this call.
      if (!r) return;
      answer = std::move(*r);
    }
    post(port, answer);
  });
}

}  // namespace zyv::bridge
