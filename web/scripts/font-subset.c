/* Slices of one OpenType face, with Debian's HarfBuzz subsetter (built and
 * run by extract-fonts.mjs):
 *   font-subset FACE        lists the code points the face maps, hex, one a line;
 *   font-subset FACE PLAN   reads lines "OUT HEX[-HEX],..." and writes each OUT
 *                           with the glyphs of those code points. */
#include <hb-subset.h>
#include <hb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads one face and, by argument count, either prints its code points or works through a plan.
   The loaded face is shared by the plan's lines, while each line gets its own subset input and its
   own output file. Output goes to a temporary name first and is renamed once complete. The first
   line that fails ends the run with status 1, and files already written stay. */
static int write_file(const char* path, const char* bytes, unsigned length) {
  /* Five extra bytes hold ".tmp" and the terminating NUL. */
  size_t size = strlen(path) + 5;
  char* temp = malloc(size);
  if (!temp) return 0;
  snprintf(temp, size, "%s.tmp", path);
  FILE* out = fopen(temp, "wb");
  int ok = out && fwrite(bytes, 1, length, out) == length;
  /* Buffered bytes may reach the disk only at close, so a failed close counts as a failed write
     and prevents the rename. */
  if (out && fclose(out) != 0) ok = 0;
  if (ok && rename(temp, path) != 0) ok = 0;
  if (!ok) remove(temp);
  free(temp);
  return ok;
}

static int list_unicodes(hb_face_t* face) {
  hb_set_t* all = hb_set_create();
  hb_face_collect_unicodes(face, all);
  /* Starting from the invalid value makes hb_set_next return the smallest member first. */
  hb_codepoint_t cp = HB_SET_VALUE_INVALID;
  while (hb_set_next(all, &cp)) printf("%X\n", cp);
  hb_set_destroy(all);
  return 0;
}

static int subset_one(hb_face_t* face, const char* out, char* list) {
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) return 0;
  /* The input owns this set, so destroying the input releases it too. */
  hb_set_t* unicodes = hb_subset_input_unicode_set(input);
  char* state = NULL;
  for (char* item = strtok_r(list, ",", &state); item; item = strtok_r(NULL, ",", &state)) {
    char* dash = strchr(item, '-');
    unsigned long first = strtoul(item, NULL, 16);
    unsigned long last = dash ? strtoul(dash + 1, NULL, 16) : first;
    /* Both ends are included: "41-5A" adds 26 code points, and a lone "41" gives first == last. */
    hb_set_add_range(unicodes, (hb_codepoint_t)first, (hb_codepoint_t)last);
  }
  hb_face_t* sub = hb_subset_or_fail(face, input);
  hb_subset_input_destroy(input);
  if (!sub) return 0;
  hb_blob_t* blob = hb_face_reference_blob(sub);
  unsigned length = 0;
  const char* bytes = hb_blob_get_data(blob, &length);
  /* The bytes belong to the blob, so they are written before it is destroyed. */
  int ok = length > 0 && write_file(out, bytes, length);
  hb_blob_destroy(blob);
  hb_face_destroy(sub);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: font-subset FACE [PLAN]\n");
    return 2;
  }
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(argv[1]);
  if (!blob) {
    fprintf(stderr, "font-subset: cannot read %s\n", argv[1]);
    return 1;
  }
  hb_face_t* face = hb_face_create(blob, 0);
  int status = 0;
  if (argc == 2) {
    status = list_unicodes(face);
  } else {
    FILE* plan = fopen(argv[2], "r");
    if (!plan) {
      fprintf(stderr, "font-subset: cannot read %s\n", argv[2]);
      status = 1;
    }
    char* line = NULL;
    size_t capacity = 0;
    /* Status is tested first, so getline never sees a plan that failed to open. */
    while (status == 0 && getline(&line, &capacity, plan) > 0) {
      char* state = NULL;
      /* Both tokens point into the line buffer, which the next getline overwrites. */
      char* out = strtok_r(line, " \t\n", &state);
      char* list = strtok_r(NULL, " \t\n", &state);
      if (!out || !list) continue;
      if (!subset_one(face, out, list)) {
        fprintf(stderr, "font-subset: %s: the subset failed\n", out);
        status = 1;
      }
    }
    free(line);
    if (plan) fclose(plan);
  }
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return status;
}
