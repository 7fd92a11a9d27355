/* A job-control shell reduced to what the stop tests need: it runs argv[1..] as the foreground
 * job of its terminal, in a process group of its own (so a stop is not discarded as it is in an
 * orphaned group), and never touches the terminal's modes, so what the job left is what the
 * test sees. It prints "JOB <pid>" at the start; when the job stops it takes the terminal back,
 * prints "STOPPED" and waits for a line; then it gives the terminal to the job again, continues
 * it and prints "CONTINUED". When the job ends it exits with the job's status. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  const pid_t job = fork();
  if (job < 0) return 2;
  if (job == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
    signal(SIGTTOU, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
    signal(SIGTSTP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  printf("JOB %d\n", (int)job);
  fflush(stdout);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) return 2;
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      printf("\nSTOPPED\n");
      fflush(stdout);
      for (char c = 0; c != '\n' && c != '\r';)
        if (read(STDIN_FILENO, &c, 1) != 1) return 2;
      tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
      printf("CONTINUED\n");
      fflush(stdout);
      continue;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
}
