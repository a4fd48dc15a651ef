# vorl_describe_version(<source dir> <out var>): the checkout's version text in
# the form tag-count-gHASH, as `git describe --tags --long` gives it. Without a
# release tag it is v0.0.0-COUNT-gHASH; outside a git checkout v0.0.0-0-g0000000.
function(vorl_describe_version source_dir out_var)
  set(version "v0.0.0-0-g0000000")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" describe --tags --long --abbrev=7 --match "v[0-9]*"
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE described_status ERROR_QUIET)
    if(described_status EQUAL 0 AND described MATCHES "-[0-9]+-g[0-9a-f]+$")
      set(version "${described}")
    else()
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-list --count HEAD
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE count_status ERROR_QUIET)
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-parse --short=7 HEAD
        OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE hash_status ERROR_QUIET)
      if(count_status EQUAL 0 AND hash_status EQUAL 0)
        set(version "v0.0.0-${count}-g${hash}")
      endif()
    endif()
  endif()
  set(${out_var} "${version}" PARENT_SCOPE)
endfunction()
