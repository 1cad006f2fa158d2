/*
 * Sends commands by name through kiv::dispatch_command and checks three things: the reply, what is
 * left in a scratch data folder, and the thread that answers. Harness plays the host: its
 * callbacks script the save dialog and record emitted events, and its run() turns the callback
 * reply into a blocking call. An empty optional from run() means the name was not handled, while a
 * failed command still gives a reply with ok false. Tests that look at timing or threads call
 * dispatch_command themselves, since run() waits for one reply before the next command can go out.
 * Long installations reply first and report their outcome later as an event, which
 * wait_for_event() picks up.
 */
#include "core/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "core/install.h"
#include "shell_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The dispatcher with a scripted save dialog; every reply is awaited.
struct Harness {
    // What the scripted dialog answers. Left empty, it stands for a cancelled dialog, which the
    // save commands report as save_cancelled.
    std::optional<fs::path> dialog_answer;
    // Requests in the order they came. Tests compare its size to show that a refused call opened
    // no dialog, so the counts add up over a whole test.
    std::vector<kiv::SaveDialogRequest> dialogs;
    // Guards events, which emit fills while the test may be waiting on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    // Kept rather than only signalled, so an event that arrives before the test starts waiting is
    // still found.
    std::vector<std::pair<std::string, json>> events;
    kiv::CommandHost host;

    Harness() {
        // Answers before it returns, with the value dialog_answer holds at that moment; a test
        // sets the answer before it runs the command.
        host.choose_save_path = [this](const kiv::SaveDialogRequest& request, kiv::SavePathChosen done) {
            dialogs.push_back(request);
            done(dialog_answer);
        };
        // An installation may emit after its command has replied, so the list is changed under the
        // lock and the waiter woken to look again.
        host.emit = [this](const std::string& event, const json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
            changed.notify_all();
        };
        // A name under the reserved .example domain, so no real server is named; a test that
        // reaches for updates puts its own address here.
        host.update_server = "https://updates.kiv.example";
    }

    // Dispatches and waits for the reply. The promise is shared because it can't be copied itself,
    // and the callback's share keeps it alive for as long as the callback exists.
    std::optional<kiv::CommandReply> run(kiv::Invocation inv) {
        auto promise = std::make_shared<std::promise<kiv::CommandReply>>();
        auto future = promise->get_future();
        // False means that no command has this name. No reply is awaited then, and the empty
        // optional tells this apart from a command that failed.
        if (!kiv::dispatch_command(std::move(inv), host,
                                   [promise](kiv::CommandReply r) { promise->set_value(std::move(r)); }))
            return std::nullopt;
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
    // Shorthand for plain JSON arguments: no values passed as compact bytes, and the payload not
    // marked as raw bytes.
    std::optional<kiv::CommandReply> run(const std::string& name, json args = json::object()) {
        return run(kiv::Invocation{name, std::move(args), {}, false});
    }
    bool wait_for_event(const std::string& name) {
        std::unique_lock lock(mutex);
        // The predicate is checked before the first sleep and scans the whole list, so an earlier
        // event of that name ends the wait at once. A test that needs a new event of the same name
        // needs a new Harness.
        return changed.wait_for(lock, 30s, [&] {
            for (auto& e : events)
                if (e.first == name) return true;
            return false;
        });
    }
};

// The text of a failed reply. A string comes back without JSON quotes, ready to compare; another
// kind of value comes back as its JSON text, so a mismatch still shows what was sent.
std::string error_of(const std::optional<kiv::CommandReply>& reply) {
    EXPECT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok) << reply->value.dump();
    return reply->value.is_string() ? reply->value.get<std::string>() : reply->value.dump();
}

// Wraps bytes in the shared, read-only buffer that an Invocation carries beside its JSON
// arguments.
kiv::ByteString bytes_of(std::vector<std::uint8_t> v) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

}  // namespace

// Names match exactly: a capital letter, a trailing space, a mere prefix, an empty name and a
// plugin-style name all go unhandled, and the name is quoted unchanged in the not-found text.
TEST(Dispatcher, UnknownNamesAreNotHandled) {
    Harness h;
    for (const std::string name : {"Check_Runtime", "check_runtime ", "check", "", "plugin:opener|open_url"}) {
        EXPECT_FALSE(h.run(name).has_value()) << name;
        EXPECT_EQ(kiv::command_not_found_text(name), "Command " + name + " not found");
    }
}

// The first bad argument in the command's own order is the one reported, not the first in the
// JSON. With fileName 5 and bytes "x" both are wrong, and the error speaks of fileName.
TEST(Dispatcher, ArgumentErrorsComeInTableOrder) {
    kiv::test::DataHome home;
    Harness h;
    struct Case {
        std::string name;
        json args;
        std::string expected;
    };
    // Covers missing keys, wrong types and numbers out of range. A byte goes from 0 to 255, so 256
    // and -1 are invalid values, while 1.5 is an invalid type. Arguments that are an array instead
    // of an object count as lacking the key.
    const std::vector<Case> cases = {
        {"save_audio_file", json::object(),
         "invalid args `fileName` for command `save_audio_file`: command save_audio_file missing required key fileName"},
        {"save_audio_file",
         {{"fileName", "a.wav"}},
         "invalid args `bytes` for command `save_audio_file`: command save_audio_file missing required key bytes"},
        {"save_audio_file",
         {{"fileName", 5}, {"bytes", "x"}},
         "invalid args `fileName` for command `save_audio_file`: invalid type: integer `5`, expected a string"},
        {"save_audio_file",
         {{"fileName", nullptr}, {"bytes", {1}}},
         "invalid args `fileName` for command `save_audio_file`: invalid type: null, expected a string"},
        {"save_custom_voice",
         {{"id", "a"}, {"bytes", {1, 256}}},
         "invalid args `bytes` for command `save_custom_voice`: invalid value: integer `256`, expected u8"},
        {"save_custom_voice",
         {{"id", "a"}, {"bytes", {-1}}},
         "invalid args `bytes` for command `save_custom_voice`: invalid value: integer `-1`, expected u8"},
        {"save_custom_voice",
         {{"id", "a"}, {"bytes", {1.5}}},
         "invalid args `bytes` for command `save_custom_voice`: invalid type: floating point `1.5`, expected u8"},
        {"save_custom_voice",
         {{"id", "a"}, {"bytes", "AAEC"}},
         "invalid args `bytes` for command `save_custom_voice`: invalid type: string \"AAEC\", expected a sequence"},
        {"save_custom_voice",
         {{"bytes", {1}}},
         "invalid args `id` for command `save_custom_voice`: command save_custom_voice missing required key id"},
        {"load_custom_voice",
         {{"id", 5}},
         "invalid args `id` for command `load_custom_voice`: invalid type: integer `5`, expected a string"},
        {"delete_custom_voice", json::array({"a"}),
         "invalid args `id` for command `delete_custom_voice`: command delete_custom_voice missing required key id"},
        {"install_runtime",
         {{"locale", 5}},
         "invalid args `locale` for command `install_runtime`: invalid type: integer `5`, expected a string"},
        {"install_expressive_engine",
         {{"locale", true}},
         "invalid args `locale` for command `install_expressive_engine`: invalid type: boolean `true`, expected a string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(h.run(c.name, c.args)), c.expected) << c.name << " " << c.args.dump();

    // The last field marks a call whose whole payload is raw bytes. Such a payload has no keys to
    // look up, and the error says so instead of calling id missing.
    kiv::Invocation raw{"load_custom_voice", json::object(), {}, true};
    EXPECT_EQ(
        error_of(h.run(std::move(raw))),
        "invalid args `id` for command `load_custom_voice`: command load_custom_voice expected a value for key id "
        "but the IPC call used a bytes payload");
    // Here id is present, but as compact bytes where text is expected. The error must still name
    // the argument and the command; the rest of its wording is left open.
    kiv::Invocation bytes_as_text{"load_custom_voice", json::object(), {{"id", bytes_of({1})}}, false};
    EXPECT_TRUE(
        error_of(h.run(std::move(bytes_as_text))).starts_with("invalid args `id` for command `load_custom_voice`: "));

    // No body ran: no dialog, nothing written.
    EXPECT_TRUE(h.dialogs.empty());
    EXPECT_FALSE(fs::exists(home.data()));
}

// An unknown key must not turn into an argument error, so a page may send more than a command
// reads. In a fresh data home check_runtime succeeds with the value false: a missing runtime is an
// answer, not a failure.
TEST(Dispatcher, ExtraKeysIgnoredAndTheTokenIsStable) {
    kiv::test::DataHome home;
    Harness h;
    auto runtime = h.run("check_runtime", {{"locale", "fr"}, {"x", {1, 2}}});
    ASSERT_TRUE(runtime && runtime->ok);
    EXPECT_EQ(kiv::reply_value_json(*runtime), "false");

    // No backend of the host's runs: the token stays with the host.
    auto first = h.run("get_backend_token", {{"extra", 1}});
    auto second = h.run("get_backend_token");
    ASSERT_TRUE(first && !first->ok && second && !second->ok);
    EXPECT_TRUE(error_of(first).starts_with("The Kiv backend is not running")) << error_of(first);
    // The extra key of the first call changes nothing, and asking twice gives the same refusal.
    EXPECT_EQ(second->value, first->value);
}

// Needs port 47637 free at the start, as the first reading expects the state none with no account
// or program.
TEST(DispatcherPort47637, BackendListenerReadsThePort) {
    Harness h;
    auto reading = h.run("backend_listener");
    ASSERT_TRUE(reading && reading->ok);
    EXPECT_EQ(kiv::reply_value_json(*reading), R"({"port":47637,"state":"none","account":null,"program":null})");
    // The reading of a free port has been checked by now; only the half with a listener of another
    // account is skipped.
    if (!kiv_test::running_as_root()) GTEST_SKIP() << "a listener of another uid needs root to start";
    kiv::test::ScratchDir tmp;
    // Holds the port under another account, so the reading must say foreign and name both the
    // account and the program.
    kiv_test::StandInServer stranger(47637, tmp.path / "stranger", {.stranger = true});
    reading = h.run("backend_listener", {{"extra", 1}});
    ASSERT_TRUE(reading && reading->ok);
    EXPECT_EQ(kiv::reply_value_json(*reading),
              R"({"port":47637,"state":"foreign","account":"nobody","program":"python3"})");
    // The listener is identified from outside: after the reading, the stranger must have seen
    // nothing.
    EXPECT_EQ(stranger.seen(), "");
}

// Follows a voice through save, load and delete. Each has its own kind of reply: saving gives the
// file's path, loading an address and deleting null.
TEST(Dispatcher, VoiceBytesBothWays) {
    kiv::test::DataHome home;
    Harness h;
    // Compact bytes (a typed array on the page) and a plain array of numbers decode alike.
    kiv::Invocation compact{"save_custom_voice", {{"id", "v1"}}, {{"bytes", bytes_of({0, 10, 255})}}, false};
    auto saved = h.run(std::move(compact));
    ASSERT_TRUE(saved && saved->ok) << saved->value.dump();
    EXPECT_EQ(saved->value, (home.data() / "voices" / "v1.wav").string());
    // The same command with its bytes as JSON numbers instead of a compact buffer; it must be
    // accepted just as well.
    ASSERT_TRUE(h.run("save_custom_voice", {{"id", "v2"}, {"bytes", {3, 4}}})->ok);

    // A voice is read from its address on the application's scheme.
    auto loaded = h.run("load_custom_voice", {{"id", "v1"}});
    ASSERT_TRUE(loaded && loaded->ok);
    EXPECT_EQ(loaded->value, "kiv://localhost/voices/v1.wav");

    auto deleted = h.run("delete_custom_voice", {{"id", "v1"}});
    ASSERT_TRUE(deleted && deleted->ok);
    EXPECT_EQ(kiv::reply_value_json(*deleted), "null");
    // Once deleted, the voice can't be loaded. The start of the message is compared, as what
    // follows the colon is the detail of the failure.
    EXPECT_TRUE(error_of(h.run("load_custom_voice", {{"id", "v1"}})).starts_with("Impossible de charger la voix : "));
    // The space makes the id invalid, and the reply is a bare code rather than a sentence.
    EXPECT_EQ(error_of(h.run("save_custom_voice", {{"id", "bad id"}, {"bytes", {1}}})), "invalid_voice_id");
}

TEST(Dispatcher, SaveAudioFileThroughTheDialog) {
    kiv::test::DataHome home;
    Harness h;
    // The test creates neither chosen nor folder, so the save has to create the missing folders
    // before it writes.
    h.dialog_answer = home.root() / "chosen" / "folder" / "take.mp3";
    // The bytes 73, 68 and 51 are the characters I, D and 3, which the file is compared with
    // below.
    auto saved = h.run("save_audio_file", {{"fileName", "a:b?c.MP3"}, {"bytes", {73, 68, 51}}});
    ASSERT_TRUE(saved && saved->ok) << saved->value.dump();
    EXPECT_EQ(saved->value, h.dialog_answer->string());
    std::ifstream in(*h.dialog_answer, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ID3");
    ASSERT_EQ(h.dialogs.size(), 1u);
    // The colon and the question mark each become an underscore, so a:b?c.MP3 is proposed as
    // a_b_c.MP3, with the capitals of its extension kept.
    EXPECT_EQ(h.dialogs[0].proposed_name, "a_b_c.MP3");
    EXPECT_EQ(h.dialogs[0].filters[1].name, "MP3");

    // From here on the dialog is cancelled. An empty file must still give its own error, which
    // shows that the content is checked before the dialog is opened.
    h.dialog_answer.reset();
    EXPECT_EQ(error_of(h.run("save_audio_file", {{"fileName", "x.wav"}, {"bytes", {1}}})), "save_cancelled");
    EXPECT_EQ(error_of(h.run("save_audio_file", {{"fileName", "x.wav"}, {"bytes", json::array()}})),
              "Le fichier audio est vide.");
    EXPECT_EQ(h.dialogs.size(), 2u);  // the empty file opened no dialog
}

// Same dialog as for bytes, but the audio is fetched from an address of the page by the host's
// download callback. The file is written under a temporary name in the chosen folder, so a failure
// can't damage a file already there.
TEST(Dispatcher, SaveAudioUrlDownloadsBesideTheChosenFile) {
    kiv::test::DataHome home;
    Harness h;
    // Address and destination of each download. Its size shows later that refused and cancelled
    // calls never got as far as downloading.
    std::vector<std::pair<std::string, fs::path>> downloads;
    // Empty makes the scripted download succeed; once set, it writes nothing and reports this
    // failure.
    std::optional<kiv::DownloadFailure> download_failure;
    h.host.download = [&](const std::string& url, const fs::path& destination, kiv::DownloadDone done) {
        downloads.emplace_back(url, destination);
        // The stream is a temporary, closed at the end of the statement, so the four bytes are on
        // disk before done() says so. It creates no folder either: the command must have made the
        // target's folder beforehand.
        if (!download_failure) std::ofstream(destination, std::ios::binary | std::ios::trunc) << "RIFF";
        done(download_failure);
    };
    const fs::path target = home.root() / "new folder" / "take.wav";
    h.dialog_answer = target;
    // The size matches the four bytes of RIFF that the scripted download writes.
    const json args = {{"fileName", "take.wav"}, {"url", "blob:kiv://localhost/0b7e"}, {"size", 4}};
    auto saved = h.run("save_audio_url", args);
    ASSERT_TRUE(saved && saved->ok) << saved->value.dump();
    EXPECT_EQ(saved->value, target.string());
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].first, "blob:kiv://localhost/0b7e");
    EXPECT_EQ(downloads[0].second.parent_path(), target.parent_path());  // written beside, then renamed
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "RIFF");

    // A failed download leaves the chosen file as it was and no temporary file.
    download_failure = kiv::DownloadFailure{kiv::DownloadFailureKind::blob_missing, ""};
    EXPECT_EQ(error_of(h.run("save_audio_url", args)),
              "Impossible d'écrire le fichier audio : l'audio n'est plus disponible dans la page (adresse blob: "
              "inconnue ou révoquée)");
    // One entry is left, take.wav from the first save; a forgotten temporary file would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

    struct Refused {
        json args;
        std::string error;
    };
    // An address must be a blob of the application's own origin, so the blob: prefix alone isn't
    // enough: the second case has it with another host. Sizes are refused in two ways: 0 is a
    // valid number but an empty file, while -1 and a missing size are argument errors.
    const std::vector<Refused> refused = {
        {{{"fileName", "a.wav"}, {"url", "https://example.com/a.wav"}, {"size", 4}},
         "Adresse de l'audio refusée : https://example.com/a.wav"},
        {{{"fileName", "a.wav"}, {"url", "blob:https://example.com/1"}, {"size", 4}},
         "Adresse de l'audio refusée : blob:https://example.com/1"},
        {{{"fileName", "a.wav"}, {"url", "blob:kiv://localhost/1"}, {"size", 0}}, "Le fichier audio est vide."},
        {{{"fileName", "a.wav"}, {"url", "blob:kiv://localhost/1"}, {"size", -1}},
         "invalid args `size` for command `save_audio_url`: invalid value: integer `-1`, expected u64"},
        {{{"fileName", "a.wav"}, {"url", "blob:kiv://localhost/1"}},
         "invalid args `size` for command `save_audio_url`: command save_audio_url missing required key size"},
    };
    for (const Refused& r : refused) EXPECT_EQ(error_of(h.run("save_audio_url", r.args)), r.error) << r.args.dump();
    // Two downloads so far, one that succeeded and one that failed; the refused calls added none.
    EXPECT_EQ(downloads.size(), 2u);
    EXPECT_EQ(h.dialogs.size(), 2u);  // no dialog for a refused call

    h.dialog_answer.reset();
    EXPECT_EQ(error_of(h.run("save_audio_url", args)), "save_cancelled");
    // Still two: the path is chosen first, and a cancelled dialog leaves nothing to fetch.
    EXPECT_EQ(downloads.size(), 2u);
}

// Commands that wait on processes, the network or large files answer from a
// worker thread; those of one lane run in the order they were dispatched.
// (start_backend and restart_backend share check_runtime's lane; they are
// left out here because they act on the fixed port.)
TEST(Dispatcher, SlowCommandsAnswerFromWorkerThreads) {
    kiv::test::DataHome home;
    Harness h;
    // Guards order, as replies may come from several worker threads at once.
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::future<std::thread::id>> repliers;
    h.host.update_server = "https://127.0.0.1:9";  // refused at once
    // All five get the same arguments and ignore the keys they don't use. The three voice commands
    // are dispatched in the order load, delete, save, which is checked at the end.
    for (const std::string name :
         {"check_runtime", "load_custom_voice", "delete_custom_voice", "save_custom_voice", "get_update_manifest"}) {
        auto replied = std::make_shared<std::promise<std::thread::id>>();
        repliers.push_back(replied->get_future());
        json args = {{"id", "v1"}, {"bytes", {1}}};
        // Dispatched without waiting in between, so that the commands are pending together;
        // waiting for each reply would put them in order whatever the lanes did.
        ASSERT_TRUE(kiv::dispatch_command(kiv::Invocation{name, args, {}, false}, h.host,
                                          [&, name, replied](kiv::CommandReply) {
                                              {
                                                  // The name is recorded before the promise is set.
                                                  // Once all the futures are ready, order is complete
                                                  // and can be read without the lock.
                                                  std::lock_guard lock(mutex);
                                                  order.push_back(name);
                                              }
                                              replied->set_value(std::this_thread::get_id());
                                          }));
    }
    for (auto& replier : repliers) {
        ASSERT_EQ(replier.wait_for(30s), std::future_status::ready);
        EXPECT_NE(replier.get(), std::this_thread::get_id());
    }
    // Index of a command among the replies; a smaller one answered earlier.
    auto position = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    // Just the voice commands are compared. Where check_runtime and get_update_manifest fall among
    // them is left open.
    EXPECT_LT(position("load_custom_voice"), position("delete_custom_voice"));
    EXPECT_LT(position("delete_custom_voice"), position("save_custom_voice"));
}

TEST(Dispatcher, InstallRuntimeRepliesInTheLocale) {
    // A file where the data folder goes makes each installation end at once
    // (install-error) without touching anything else.
    kiv::test::DataHome home;
    std::ofstream(home.data()) << "not a folder";
    struct Case {
        json args;
        std::string reply;
    };
    // French is the default: no locale, a null one and fr-FR all give it. " EN-us" gives English,
    // so neither the leading space nor the case of the letters matters.
    const std::vector<Case> cases = {
        {json::object(), "Installation démarrée"},
        {{{"locale", nullptr}}, "Installation démarrée"},
        {{{"locale", "fr-FR"}}, "Installation démarrée"},
        {{{"locale", " EN-us"}}, "Installation started"},
    };
    for (const Case& c : cases) {
        // A new Harness for each case starts with no events; otherwise the wait below would be
        // satisfied by the previous case's install-error.
        Harness h;
        auto reply = h.run("install_runtime", c.args);
        ASSERT_TRUE(reply && reply->ok) << reply->value.dump();
        EXPECT_EQ(reply->value, c.reply) << c.args.dump();
        ASSERT_TRUE(h.wait_for_event("install-error"));
        // The event can arrive while the installation is still winding down. Waiting up to 500
        // times 10 ms, five seconds, keeps the next case from meeting an active installation and
        // this Harness from going away under it.
        for (int i = 0; i < 500 && kiv::runtime_install_active(); ++i) std::this_thread::sleep_for(10ms);
    }
}

TEST(Dispatcher, ExpressiveCommandsReachTheirBodies) {
    kiv::test::DataHome home;
    Harness h;
    auto status = h.run("expressive_status", {{"ignored", 1}});
    ASSERT_TRUE(status && status->ok);
    // The port may be taken by a sidecar of another test: its answer is only a boolean here.
    const auto text = kiv::reply_value_json(*status);
    // The text is compared up to sidecar_listening, whose value depends on the machine; the two
    // fields before it and their order are fixed.
    EXPECT_TRUE(text.starts_with("{\"installed\":false,\"engine_root\":\"" +
                                 (home.data() / "engines/expressive-poc").string() + "\",\"sidecar_listening\":"))
        << text;
    EXPECT_TRUE(status->value["sidecar_listening"].is_boolean());

    // Without an installed engine the start is a handled command that fails, so there is a reply
    // with ok false rather than no reply.
    auto start = h.run("start_expressive_engine");
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->ok);
    EXPECT_EQ(start->value, "Moteur expressif non installé.");

    // The installation answers at once; its outcome comes as one event.
    std::ofstream(home.data()) << "not a folder";
    auto install = h.run("install_expressive_engine", {{"locale", "en"}});
    ASSERT_TRUE(install && install->ok);
    EXPECT_EQ(install->value, "started");
    // The reply above was a success although this installation can't work: the failure shows up
    // here and nowhere else.
    ASSERT_TRUE(h.wait_for_event("expressive-install-error"));
}

// The sidecar's start may prepare an environment for minutes: it answers from
// a thread of its own, never from the one that dispatched it (the window's).
TEST(Dispatcher, TheSidecarStartAnswersFromAnotherThread) {
    kiv::test::DataHome home;
    Harness h;
    auto replied = std::make_shared<std::promise<std::thread::id>>();
    auto replier = replied->get_future();
    // Dispatched directly because the thread that runs the callback is what matters, and run()
    // hands back just the reply. In a fresh data home no engine is installed, so even this quick
    // answer must come from another thread.
    ASSERT_TRUE(
        kiv::dispatch_command(kiv::Invocation{"start_expressive_engine", json::object(), {}, false}, h.host,
                              [replied](kiv::CommandReply) { replied->set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(replier.wait_for(10s), std::future_status::ready);
    EXPECT_NE(replier.get(), std::this_thread::get_id());
}

// At the window's close, backend commands already dispatched end first and
// later ones are refused: no backend starts after the close stopped it. (In a
// child process: the refusal lasts for the rest of the process.)
TEST(DispatcherDeathTest, BackendCommandsEndBeforeTheCloseAndAreRefusedAfter) {
    // In this style the child runs the test binary afresh instead of continuing from a fork, which
    // suits a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries three results and is 0 if all hold: the close ended within ten
    // seconds, the earlier command had already succeeded, and the later one was refused. The
    // earlier reply is polled with a zero wait, so it must be there when the close returns. The
    // later command still gets a reply, the closing text followed by its name, and is not treated
    // as unknown.
    EXPECT_EXIT(
        {
            kiv::test::DataHome home;
            Harness h;
            auto before = std::make_shared<std::promise<kiv::CommandReply>>();
            auto answered = before->get_future();
            kiv::dispatch_command(kiv::Invocation{"check_runtime", json::object(), {}, false}, h.host,
                                  [before](kiv::CommandReply r) { before->set_value(std::move(r)); });
            const bool ended = kiv::close_backend_commands(10s);
            const bool first_ok = answered.wait_for(0s) == std::future_status::ready && answered.get().ok;
            auto after = h.run("check_runtime");
            const bool refused =
                after && !after->ok && after->value == std::string(kiv::CLOSING_TEXT) + " (check_runtime)";
            std::exit(ended && first_ok && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
