/* kdprotect: makes a protected (encrypted at rest) copy of a file.
 *
 *   kdprotect [-p PASSPHRASE]... [-f FILE] [--md5] [--side-file] INPUT OUTPUT
 *
 * The first passphrase locks the main record; every further one gets an
 * extra key record. -f reads passphrases from FILE, one a line, which keeps
 * them off the command line (and out of the process list). */
#define _GNU_SOURCE
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kdcrypto/kdcrypto_enc.h"

/* Gathers passphrases from the options into one growing list, in the order they stand on the
   command line, then hands the list and the chosen options to kdcrypto_protect_file, which does
   the whole encryption. With -f first and -p second, the first non-empty line of the file
   therefore locks the main record. main owns the list, and once option parsing has begun its exits
   all go through one label that frees it. */
static void usage(FILE *out) {
  fprintf(
      out,
      "Usage: kdprotect [-p PASSPHRASE]... [-f FILE] [--md5] [--side-file] INPUT OUTPUT\n"
      "Encrypts INPUT into the protected file OUTPUT.\n"
      "  -p, --passphrase P   a passphrase (repeatable; the first locks the main record)\n"
      "  -f, --passphrase-file FILE\n"
      "                       passphrases, one a line\n"
      "      --md5            MD5 key digests and the first footer magic (default: SHA-256, second magic)\n"
      "      --side-file      footer in OUTPUT.kdx-meta instead of at the end of OUTPUT\n");
}

typedef struct passphrase_list {
  char **items;
  size_t count, capacity;
} passphrase_list;

/* Stores a copy of p, because add_from_file reuses its line buffer for the next line. Capacity
   grows 0, 4, 8, 16; -1 means memory ran out. */
static int add(passphrase_list *list, const char *p) {
  if (list->count == list->capacity) {
    size_t grown = list->capacity ? list->capacity * 2 : 4;
    /* The result goes into a separate variable: if realloc fails, list->items still points at the
       old block, which main has yet to free. */
    char **items = realloc(list->items, grown * sizeof *items);
    if (items == NULL) return -1;
    list->items = items;
    list->capacity = grown;
  }
  list->items[list->count] = strdup(p);
  return list->items[list->count++] ? 0 : -1;
}

static int add_from_file(passphrase_list *list, const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    perror(path);
    return -1;
  }
  char *line = NULL;
  size_t cap = 0;
  ssize_t n;
  int rc = 0;
  while (rc == 0 && (n = getline(&line, &cap, f)) >= 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    /* A line that is empty once its line ending is stripped adds no passphrase. Spaces are kept as
       part of it. */
    if (n > 0) rc = add(list, line);
  }
  free(line);
  fclose(f);
  return rc;
}

int main(int argc, char **argv) {
  /* 'm' and 's' are only return values for the long options; they are absent from "p:f:h", so a
     short -m or -s ends in the default case. */
  static const struct option longopts[] = {{"passphrase", required_argument, NULL, 'p'},
                                           {"passphrase-file", required_argument, NULL, 'f'},
                                           {"md5", no_argument, NULL, 'm'},
                                           {"side-file", no_argument, NULL, 's'},
                                           {"help", no_argument, NULL, 'h'},
                                           {NULL, 0, NULL, 0}};
  passphrase_list list = {0};
  kdcrypto_protect_options options = {.hash_type = KDCRYPTO_HASH_SHA256};
  int c, status = 1;
  while ((c = getopt_long(argc, argv, "p:f:h", longopts, NULL)) != -1) {
    switch (c) {
      case 'p':
        if (add(&list, optarg) != 0) goto out;
        break;
      case 'f':
        if (add_from_file(&list, optarg) != 0) goto out;
        break;
      case 'm':
        options.hash_type = KDCRYPTO_HASH_MD5;
        break;
      case 's':
        options.side_file = 1;
        break;
      case 'h':
        usage(stdout);
        status = 0;
        goto out;
      default:
        usage(stderr);
        goto out;
    }
  }
  if (argc - optind != 2 || list.count == 0) {
    usage(stderr);
    goto out;
  }
  /* options only borrows the strings, so the list has to stay alive and unchanged until
     kdcrypto_protect_file returns. */
  options.passphrases = (const char *const *)list.items;
  options.passphrase_count = list.count;
  char errbuf[KDCRYPTO_ERRBUF_SIZE];
  if (kdcrypto_protect_file(argv[optind], argv[optind + 1], &options, errbuf) != KDCRYPTO_OK) {
    fprintf(stderr, "kdprotect: %s\n", errbuf);
    goto out;
  }
  status = 0;
out:
  for (size_t i = 0; i < list.count; ++i) free(list.items[i]);
  free(list.items);
  return status;
}
