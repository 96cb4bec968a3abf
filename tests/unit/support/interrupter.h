// Presses the interrupt key (SIGINT to one thread) every 50 ms until stopped: a single key that came
// before the read under test began would leave that read waiting for ever.
#pragma once
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

struct Interrupter {
    explicit Interrupter(pthread_t target)
        : thread([this, target] {
              while (!done) {
                  usleep(50000);
                  if (!done) pthread_kill(target, SIGINT);
              }
          }) {}
    ~Interrupter() { stop(); }
    void stop() {
        done = true;
        if (thread.joinable()) thread.join();
    }

    std::atomic<bool> done{false};
    std::thread thread;
};
