// Any backend behind one type: the engines are compiled once, against
// AnyStorage, and run on whichever backend the caller wraps (the directory
// backend for the command line, the memory backend for tests and fuzzing).
// An AnyStorage is itself a Storage; each call is one virtual dispatch to the
// backend it owns, and hands the backend's own results through unchanged (no
// byte is copied on the way).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/storage/io_error.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store {

// Calls enter at the public methods, go through self_ to a virtual function of Interface, and end
// in Model, which calls the method of the same name on the backend it holds by value. A backend's
// own file, lock and watch types cannot appear in a virtual signature, so create, lock_run and
// watch box them in a Holding, which travels to the caller inside a File, RunLock or Watched.
// Calls such as append, close and size unbox it again with an unchecked cast, so a handle must go
// back to the AnyStorage that made it.
class AnyStorage {
  // A backend's handle (a file being written, a run lock, a watched file),
  // owned through its type-erased base.
  struct Handle {
    // Spelled out because declaring the copy constructor, even as deleted, suppresses the implicit
    // default constructor that Holding needs for its base.
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The wrappers delete through unique_ptr<Handle>, so this must be virtual for the backend's
    // handle inside the Holding to be destroyed too.
    virtual ~Handle() = default;
  };
  // Each handle type gets its own Holding type, and nothing in it records which one at run time;
  // the code that unboxes must name the same T as the code that boxed.
  template <class T>
  struct Holding final : Handle {
    // The value is moved in, so T may be move-only.
    explicit Holding(T v) : value(std::move(v)) {}
    T value;
  };

 public:
  // Move-only through its unique_ptr. A File that is default-constructed, moved from or closed has
  // no handle: close accepts that, but append and sync dereference the handle and need a live one.
  class File {
   public:
    File() = default;
    explicit File(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

   private:
    // The friendship covers the nested Model as well, which is where the handle is actually
    // unboxed.
    friend class AnyStorage;
    std::unique_ptr<Handle> handle_;
  };
  // Keeps the backend's lock object alive for as long as this value lives. No method unboxes it
  // again, so AnyStorage needs no friendship here, and the state is stored beside the handle
  // because the erased base cannot be asked for it.
  class RunLock {
   public:
    RunLock() = default;
    RunLock(std::unique_ptr<Handle> handle, RunLockState state) : handle_(std::move(handle)), state_(state) {}
    [[nodiscard]] RunLockState state() const noexcept { return state_; }

   private:
    std::unique_ptr<Handle> handle_;
    // A default-constructed value holds no lock and so must not report one.
    RunLockState state_ = RunLockState::Unavailable;
  };
  // Comes from a successful watch. The calls that take it dereference the handle without a check,
  // so a default-constructed or moved-from value must not be passed to them.
  class Watched {
   public:
    Watched() = default;
    explicit Watched(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

   private:
    friend class AnyStorage;
    std::unique_ptr<Handle> handle_;
  };

  // Owns `backend` from now on.
  template <class S>
    requires(Storage<S> && !std::is_same_v<S, AnyStorage>)
  explicit AnyStorage(S backend) : self_(std::make_unique<Model<S>>(std::move(backend))) {}

  [[nodiscard]] Name name() const { return self_->name(); }
  [[nodiscard]] std::string names(const Entry& entry) const { return self_->names(entry); }

  // The overload is chosen here, by the type of the second argument, and each one has its own
  // virtual function. Entries, limits and the like are passed down by reference and no copy is
  // kept at this level.
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry) { return self_->read(entry); }
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const ReadLimit& limit) {
    return self_->read(entry, limit);
  }
  [[nodiscard]] Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const Landed& landed) {
    return self_->read(entry, landed);
  }
  // The sink is taken by value and moved at each layer, so it reaches the backend without being
  // copied.
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink) {
    return self_->stream(entry, std::move(sink));
  }
  [[nodiscard]] Pending<IoResult<bool>> stream(const Entry& entry, Sink sink, const ReadLimit& limit) {
    return self_->stream(entry, std::move(sink), limit);
  }
  [[nodiscard]] Pending<IoResult<bool>> stream_into(const Entry& entry, const Into& into) {
    return self_->stream_into(entry, into);
  }
  [[nodiscard]] Pending<IoResult<std::unique_ptr<RandomAccess>>> open_random(const Entry& entry) {
    return self_->open_random(entry);
  }
  [[nodiscard]] Pending<bool> exists(const Entry& entry) { return self_->exists(entry); }
  // The default for `like` is given only here; the virtual function below always gets the argument
  // explicitly, as a default on a virtual function would follow the static type of the call and
  // not the override.
  [[nodiscard]] Pending<IoResult<void>> write(const Entry& entry, ByteView bytes, const Attributes* like = nullptr) {
    return self_->write(entry, bytes, like);
  }
  [[nodiscard]] Pending<std::vector<std::string>> list(const Entry& dir) { return self_->list(dir); }
  [[nodiscard]] Pending<IoResult<void>> remove(const Entry& entry) { return self_->remove(entry); }

  [[nodiscard]] IoResult<Standing> standing(const Entry& entry) { return self_->standing(entry); }
  [[nodiscard]] IoResult<std::optional<Attributes>> attributes(const Entry& entry) { return self_->attributes(entry); }
  [[nodiscard]] IoResult<Entry> resolve(const Entry& entry) { return self_->resolve(entry); }
  [[nodiscard]] IoResult<void> make_parents(const Entry& entry) { return self_->make_parents(entry); }
  [[nodiscard]] IoResult<File> create(const Entry& entry, const Attributes* like) { return self_->create(entry, like); }
  [[nodiscard]] IoResult<void> append(File& file, ByteView bytes) { return self_->append(file, bytes); }
  [[nodiscard]] IoResult<void> sync(File& file) { return self_->sync(file); }
  // Leaves the caller's File empty whether or not the backend reports an error, so closing the
  // same File a second time is harmless.
  [[nodiscard]] IoResult<void> close(File&& file) { return self_->close(std::move(file)); }
  [[nodiscard]] IoResult<void> rename(const Entry& from, const Entry& to) { return self_->rename(from, to); }
  [[nodiscard]] IoResult<void> sync_dir(const Entry& dir) { return self_->sync_dir(dir); }

  // There is no IoResult here: a lock that was not obtained shows in the state() of the returned
  // value.
  [[nodiscard]] RunLock lock_run() { return self_->lock_run(); }
  [[nodiscard]] IoResult<Watched> watch(const Entry& entry) { return self_->watch(entry); }
  [[nodiscard]] bool named_by(const Watched& watched, const Entry& entry) { return self_->named_by(watched, entry); }
  [[nodiscard]] IoResult<std::uint64_t> size(const Watched& watched) { return self_->size(watched); }
  [[nodiscard]] IoResult<void> link(const Watched& watched, const Entry& entry) { return self_->link(watched, entry); }

 private:
  // The virtual functions carry the same operations with AnyStorage's wrappers in place of the
  // backend's types. An operation added to the public methods needs a pure virtual here and an
  // override in Model.
  struct Interface {
    Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    // self_ deletes the Model through this base, and with it the backend.
    virtual ~Interface() = default;
    [[nodiscard]] virtual Name name() const = 0;
    [[nodiscard]] virtual std::string names(const Entry& entry) const = 0;
    virtual Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry) = 0;
    virtual Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const ReadLimit& limit) = 0;
    virtual Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const Landed& landed) = 0;
    virtual Pending<IoResult<bool>> stream(const Entry& entry, Sink sink) = 0;
    virtual Pending<IoResult<bool>> stream(const Entry& entry, Sink sink, const ReadLimit& limit) = 0;
    virtual Pending<IoResult<bool>> stream_into(const Entry& entry, const Into& into) = 0;
    virtual Pending<IoResult<std::unique_ptr<RandomAccess>>> open_random(const Entry& entry) = 0;
    virtual Pending<bool> exists(const Entry& entry) = 0;
    virtual Pending<IoResult<void>> write(const Entry& entry, ByteView bytes, const Attributes* like) = 0;
    virtual Pending<std::vector<std::string>> list(const Entry& dir) = 0;
    virtual Pending<IoResult<void>> remove(const Entry& entry) = 0;
    virtual IoResult<Standing> standing(const Entry& entry) = 0;
    virtual IoResult<std::optional<Attributes>> attributes(const Entry& entry) = 0;
    virtual IoResult<Entry> resolve(const Entry& entry) = 0;
    virtual IoResult<void> make_parents(const Entry& entry) = 0;
    virtual IoResult<File> create(const Entry& entry, const Attributes* like) = 0;
    virtual IoResult<void> append(File& file, ByteView bytes) = 0;
    virtual IoResult<void> sync(File& file) = 0;
    virtual IoResult<void> close(File&& file) = 0;
    virtual IoResult<void> rename(const Entry& from, const Entry& to) = 0;
    virtual IoResult<void> sync_dir(const Entry& dir) = 0;
    virtual RunLock lock_run() = 0;
    virtual IoResult<Watched> watch(const Entry& entry) = 0;
    virtual bool named_by(const Watched& watched, const Entry& entry) = 0;
    virtual IoResult<std::uint64_t> size(const Watched& watched) = 0;
    virtual IoResult<void> link(const Watched& watched, const Entry& entry) = 0;
  };

  // Generated once for each wrapped backend type. Most overrides only forward; the ones that deal
  // in handles also box what the backend returns or unbox what the caller passes.
  template <class S>
  struct Model final : Interface {
    using F = Holding<typename S::File>;
    using W = Holding<typename S::Watched>;
    explicit Model(S backend) : s(std::move(backend)) {}

    // Handles reach a backend only from the AnyStorage that made them.
    static typename S::File& file_of(File& file) { return static_cast<F&>(*file.handle_).value; }
    // The static_cast is not checked: the handle must be present and must hold this backend's
    // Watched type, otherwise the behaviour is undefined.
    static const typename S::Watched& watched_of(const Watched& w) { return static_cast<const W&>(*w.handle_).value; }

    Name name() const override { return s.name(); }
    std::string names(const Entry& entry) const override { return s.names(entry); }
    Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry) override { return s.read(entry); }
    Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const ReadLimit& limit) override {
      return s.read(entry, limit);
    }
    Pending<IoResult<std::optional<Bytes>>> read(const Entry& entry, const Landed& landed) override {
      return s.read(entry, landed);
    }
    Pending<IoResult<bool>> stream(const Entry& entry, Sink sink) override { return s.stream(entry, std::move(sink)); }
    Pending<IoResult<bool>> stream(const Entry& entry, Sink sink, const ReadLimit& limit) override {
      return s.stream(entry, std::move(sink), limit);
    }
    Pending<IoResult<bool>> stream_into(const Entry& entry, const Into& into) override {
      return s.stream_into(entry, into);
    }
    Pending<IoResult<std::unique_ptr<RandomAccess>>> open_random(const Entry& entry) override {
      return s.open_random(entry);
    }
    Pending<bool> exists(const Entry& entry) override { return s.exists(entry); }
    Pending<IoResult<void>> write(const Entry& entry, ByteView bytes, const Attributes* like) override {
      return s.write(entry, bytes, like);
    }
    Pending<std::vector<std::string>> list(const Entry& dir) override { return s.list(dir); }
    Pending<IoResult<void>> remove(const Entry& entry) override { return s.remove(entry); }
    IoResult<Standing> standing(const Entry& entry) override { return s.standing(entry); }
    IoResult<std::optional<Attributes>> attributes(const Entry& entry) override { return s.attributes(entry); }
    IoResult<Entry> resolve(const Entry& entry) override { return s.resolve(entry); }
    IoResult<void> make_parents(const Entry& entry) override { return s.make_parents(entry); }
    // Success and failure are repacked separately, because the backend's result holds its own File
    // type and does not convert to a result holding the wrapper.
    IoResult<File> create(const Entry& entry, const Attributes* like) override {
      auto made = s.create(entry, like);
      if (!made) return std::unexpected(std::move(made.error()));
      return File(std::make_unique<F>(std::move(*made)));
    }
    IoResult<void> append(File& file, ByteView bytes) override { return s.append(file_of(file), bytes); }
    IoResult<void> sync(File& file) override { return s.sync(file_of(file)); }
    IoResult<void> close(File&& file) override {
      // A File without a handle counts as closed already. write_atomically relies on this: when
      // its close fails, its cleanup closes the same File again and gets success here.
      if (!file.handle_) return {};
      // Taking the handle into a local empties the caller's File before the backend runs, and the
      // box is destroyed on return whatever the backend answers.
      File closing = std::move(file);
      return s.close(std::move(file_of(closing)));
    }
    IoResult<void> rename(const Entry& from, const Entry& to) override { return s.rename(from, to); }
    IoResult<void> sync_dir(const Entry& dir) override { return s.sync_dir(dir); }
    RunLock lock_run() override {
      typename S::RunLock held = s.lock_run();
      // Read before `held` is moved from. Written directly as an argument beside the move, the two
      // would be evaluated in an unspecified order.
      const RunLockState state = held.state();
      return RunLock(std::make_unique<Holding<typename S::RunLock>>(std::move(held)), state);
    }
    // Works as create does: an error is passed on with no box made, so a Watched in a successful
    // result has a handle.
    IoResult<Watched> watch(const Entry& entry) override {
      auto opened = s.watch(entry);
      if (!opened) return std::unexpected(std::move(opened.error()));
      return Watched(std::make_unique<W>(std::move(*opened)));
    }
    bool named_by(const Watched& watched, const Entry& entry) override {
      return s.named_by(watched_of(watched), entry);
    }
    IoResult<std::uint64_t> size(const Watched& watched) override { return s.size(watched_of(watched)); }
    IoResult<void> link(const Watched& watched, const Entry& entry) override {
      return s.link(watched_of(watched), entry);
    }

    // Held by value, so the backend lives exactly as long as this Model.
    S s;
  };

  // Set by the constructor and dereferenced by every call without a check, so a moved-from
  // AnyStorage may only be destroyed or assigned to. Moving transfers just this pointer; the
  // backend itself stays at its address.
  std::unique_ptr<Interface> self_;
};

// Lets templates constrained on Storage accept the wrapper, and stops the build here if the
// concept comes to require something the wrapper lacks.
static_assert(Storage<AnyStorage>);

}  // namespace loomstave_store
