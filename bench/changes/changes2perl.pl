#!/usr/bin/perl
# Turns a changes file into the same substitutions written as a Perl program for
# `perl -CSD -0777 -p PROGRAM BOOK.usfm...`, so that Perl's regex engine can be timed on
# exactly the work tarnel-changes does. Each change becomes one s///g with a literal
# pattern (compiled once, when Perl reads the program); a book scope becomes a test of the
# book code from the \id line; verse, chapter and `in` scopes become nested s///ge that
# apply the change only inside the stretches they match, as the changes engine does.
#
# Changes without a plain Perl equivalent are left out and listed on standard error:
#   - \p{mkr=...} category shortcuts (they need the USFM marker grammar);
#   - $set{...} and $var{...} (variables kept across the changes of a run);
#   - `at` lists other than BOOK, BOOK C, BOOK C:V, BOOK C:V-W and C:V after a `;`;
#   - sections lines (one pass only).
# Verses inside a bridge are scoped by their own number here (the engine uses the
# bridge), so a file meant for comparison should not scope such verses.
#
# Usage: perl changes2perl.pl CHANGES [SUBSET] > PROGRAM
#   SUBSET, when given, receives the changes that were translated, in a changes file of
#   their own (includes flattened), for running the engine on the same set.
use strict;
use warnings;
use utf8;
use File::Basename qw(dirname);

binmode STDOUT, ':utf8';
binmode STDERR, ':utf8';

my ($changes, $subsetfile) = @ARGV;
die "usage: changes2perl.pl CHANGES [SUBSET]\n" unless defined $changes;

my $QS = qr/(?:"((?:[^"\\]|\\.)*?)"|'((?:[^'\\]|\\.)*?)')/;
my (@body, @subs, @subset, @leftout);
my $needtitle = 0;
my $changeno = 0;

sub readlines {
    my ($path) = @_;
    open my $fh, '<:encoding(UTF-8)', $path or return;
    local $/;
    my $text = <$fh>;
    return split /\r\n|\r|\n/, $text;
}

sub readfile {
    my ($path) = @_;
    my @lines = readlines($path);
    for (my $i = 0; $i < @lines; ++$i) {
        (my $line = $lines[$i]) =~ s/^\s+|\s+$//g;
        $line =~ s/\x{FEFF}//g;
        while ($line =~ /\\$/ && $i + 1 < @lines) {
            chop $line;
            (my $next = $lines[++$i]) =~ s/^\s+|\s+$//g;
            $line .= $next;
        }
        $line =~ s/\s*#.*//s;
        next if $line eq '';
        my $where = "$path line " . ($i + 1);
        if ($line =~ /^\s*sections\s*\(/) {
            push @leftout, "$where: sections (one pass only)";
        } elsif ($line =~ /^\s*include\s+(["'])(.*?)\1/) {
            readfile(dirname($path) . "/$2");
        } else {
            my $why = translate($line);
            if (defined $why) { push @leftout, "$where: $why: $line" } else { push @subset, $line }
        }
    }
}

# The scopes of an at list: [book, scope pattern or undef], as the engine builds them.
sub atscopes {
    my ($list) = @_;
    my (@out, %seen, $book);
    for my $entry (split /\s*;\s*/, $list) {
        my ($c, $v, $w);
        if ($entry =~ /^([1-4A-Z][A-Z0-9]{2})(?:\s+(\d+)(?::(\d+)(?:-(\d+))?)?)?$/) {
            ($book, $c, $v, $w) = ($1, $2, $3, $4);
        } elsif (defined $book && $entry =~ /^(\d+):(\d+)(?:-(\d+))?$/) {
            ($c, $v, $w) = ($1, $2, $3);
        } else {
            return;
        }
        my @pats;
        if (!defined $c || $c == 0) {
            @pats = (undef);
        } elsif (!defined $v) {
            @pats = ("(?<=\\\\c $c\\D).*?(?=\$|\\\\c\\s)");
        } else {
            for my $n ($v .. ($w // $v)) {
                push @pats, $n == 0 ? "(?<=\\\\c $c\\D).*?(?=\$|\\\\[cv]\\s)"
                                    : "\\\\c $c\\D(?:[^\\\\]|\\\\(?!c\\s))*?\\K\\\\v $n\\D.*?(?=\$|\\\\[cv]\\s)";
            }
        }
        for my $p (@pats) {
            my $key = $book . "\0" . ($p // '');
            push @out, [$book, $p] unless $seen{$key}++;
        }
    }
    return \@out;
}

# A pattern of the changes file as a Perl pattern.
sub pattern {
    my ($p) = @_;
    return (undef, 'category shortcut (needs the marker grammar)') if $p =~ /\\[pP]\{\s*mkr\s*=/;
    return (undef, 'variable in pattern') if $p =~ /(?<!\\)\$[\w{]/;
    $p =~ s/\\u([0-9a-fA-F]{4})/\\x{$1}/g;
    $p =~ s/\\U([0-9a-fA-F]{8})/\\x{$1}/g;
    $p =~ s/(?<!\\)\@/\\\@/g;
    return ($p);
}

# Replacement pieces: ['lit', text], ['grp', n], ['named', name], ['fn', name, [pieces]].
sub templatepieces {
    my ($t) = @_;
    my @out;
    my %esc = (n => "\n", r => "\r", t => "\t", a => "\a", b => "\b", f => "\f", v => "\x0B",
               '\\' => '\\', "'" => "'", '"' => '"');
    while (length $t) {
        if ($t =~ s/^\\(\d\d?)//) { push @out, ['grp', $1] }
        elsif ($t =~ s/^\\g<(\d+)>//) { push @out, ['grp', $1] }
        elsif ($t =~ s/^\\g<(\w+)>//) { push @out, ['named', $1] }
        elsif ($t =~ s/^\\u([0-9a-fA-F]{4})|^\\U([0-9a-fA-F]{8})//) { push @out, ['lit', chr hex($1 // $2)] }
        elsif ($t =~ s/^\\\n//) { }
        elsif ($t =~ s/^\\([nrtabfv\\'"])//) { push @out, ['lit', $esc{$1}] }
        elsif ($t =~ s/^\\([A-Za-z])//) { return (undef, "bad escape \\$1") }
        elsif ($t =~ s/^(\\.?)//s) { push @out, ['lit', $1] }
        elsif ($t =~ s/^([^\\]+)//) { push @out, ['lit', $1] }
    }
    return joined(\@out);
}

# A function template ($name{args}); only one-argument case functions translate.
sub functionpieces {
    my ($t) = @_;
    my @out;
    my %esc = (n => "\n", r => "\r", t => "\t", a => "\a", b => "\b", f => "\f", v => "\x0B",
               '\\' => '\\', "'" => "'", '"' => '"', "\n" => '');
    while (length $t) {
        if ($t =~ s/^\$([a-z]+)\{((?:\\\}|[^}])*)\}//) {
            my ($name, $args) = ($1, $2);
            return (undef, "\$$name\{...\} keeps run variables") if $name eq 'set' || $name eq 'var';
            return (undef, 'nested function calls') if $args =~ /\$[a-z]+\{/;
            my ($inner, $why) = functionpieces($args);
            return (undef, $why) unless $inner;
            if ($name =~ /^(upper|lower|title)$/) { push @out, ['fn', $name, $inner] }
            else { push @out, @$inner }
        }
        elsif ($t =~ s/^\\(\d)//) { push @out, ['grp', $1] }
        elsif ($t =~ s/^\\([rtn\\\n'"abfv])//) { push @out, ['lit', $esc{$1}] }
        elsif ($t =~ s/^\\u([0-9a-fA-F]{4})|^\\U([0-9a-fA-F]{8})//) { push @out, ['lit', chr hex($1 // $2)] }
        elsif ($t =~ s/^(.)//s) { push @out, ['lit', $1] }
    }
    return joined(\@out);
}

# Adjacent literal pieces joined into one.
sub joined {
    my ($pieces) = @_;
    my @out;
    for my $p (@$pieces) {
        if ($p->[0] eq 'lit' && @out && $out[-1][0] eq 'lit') { $out[-1] = ['lit', $out[-1][1] . $p->[1]] }
        else { push @out, $p }
    }
    return \@out;
}

# Pieces as the text of a Perl s/// replacement (interpolated).
sub interpolated {
    my ($pieces, $delim) = @_;
    my $s = '';
    for my $p (@$pieces) {
        my ($k, @a) = @$p;
        if ($k eq 'lit') {
            for my $ch (split //, $a[0]) {
                if ($ch eq "\n") { $s .= '\n' }
                elsif ($ch eq "\r") { $s .= '\r' }
                elsif ($ch eq "\t") { $s .= '\t' }
                elsif ($ch =~ /[\\\$\@\Q$delim\E]/) { $s .= "\\$ch" }
                elsif (ord($ch) < 32 || ord($ch) == 127) { $s .= sprintf '\x{%X}', ord $ch }
                else { $s .= $ch }
            }
        }
        elsif ($k eq 'grp') { $s .= "\${$a[0]}" }
        elsif ($k eq 'named') { $s .= "\$+{$a[0]}" }
        elsif ($k eq 'fn') {
            my $inner = interpolated($a[1], $delim);
            $s .= $a[0] eq 'upper' ? "\\U$inner\\E" : "\\L$inner\\E";
        }
    }
    return $s;
}

# Pieces as a Perl expression (for s///e, needed by title).
sub expression {
    my ($pieces) = @_;
    my @e;
    for my $p (@$pieces) {
        my ($k, @a) = @$p;
        if ($k eq 'lit') { (my $l = $a[0]) =~ s/([\\'])/\\$1/g; push @e, "'$l'" }
        elsif ($k eq 'grp') { push @e, "\$$a[0]" }
        elsif ($k eq 'named') { push @e, "\$+{$a[0]}" }
        elsif ($k eq 'fn') {
            my %f = (upper => 'uc', lower => 'lc', title => '_title');
            push @e, "$f{$a[0]}(" . expression($a[1]) . ')';
        }
    }
    return @e ? join(' . ', @e) : "''";
}

sub usestitle {
    my ($pieces) = @_;
    for my $p (@$pieces) { return 1 if $p->[0] eq 'fn' && ($p->[1] eq 'title' || usestitle($p->[2])) }
    return 0;
}

sub delimiter {
    my ($text) = @_;
    for my $d ('/', '!', '~', '%', ',', ';', ':', '=', '&', '`') { return $d if index($text, $d) < 0 }
    die "no delimiter for $text\n";
}

# Appends the Perl code of one change line to @body; returns why it cannot, or undef.
sub translate {
    my ($line) = @_;
    my $rest = $line;
    my $scopes = [[undef, undef]];
    if ($rest =~ s/^\s*at\s+(.*?)(?=\s+(?:in|["']))//) {
        $scopes = atscopes($1) or return 'at list this translation does not read';
    }
    my @ins;
    while ($rest =~ s/^\s*in\s+$QS\s*:\s*//) {
        my ($p, $why) = pattern($1 // $2);
        return $why unless defined $p;
        push @ins, $p;
    }
    $rest =~ /^\s*$QS\s*>\s*$QS\s*$/ or return 'not a change line';
    my ($pat, $rep) = ($1 // $2, $3 // $4);
    my ($p, $why) = pattern($pat);
    return $why unless defined $p;
    my $funcs = $rep =~ /(?<!\\)\$[a-z]+\{/;
    my ($pieces, $bad) = $funcs ? functionpieces($rep) : templatepieces($rep);
    return $bad unless $pieces;

    my $d = delimiter($p . $rep);
    my $subst;
    if (usestitle($pieces)) {
        $needtitle = 1;
        $subst = "s$d$p$d" . expression($pieces) . "${d}gme";
    } else {
        $subst = "s$d$p$d" . interpolated($pieces, $d) . "${d}gm";
    }
    # A scoped change: one sub per level, the innermost applying the change to the text
    # it is given, each outer one to the stretches its pattern matches.
    my $n = $changeno++;
    my %inner;
    for my $s (@$scopes) {
        my ($book, $scope) = @$s;
        my @levels = ((defined $scope ? [$scope, 's'] : ()), map { [$_, 'ms'] } @ins);
        my $code;
        if (!@levels) {
            $code = "$subst;";
        } else {
            my $call = "_c$n";
            push @subs, "sub $call { my \$t = shift; \$t =~ $subst; \$t }" unless $inner{''}++;
            for my $i (reverse 1 .. $#levels) {
                my $key = join "\0", $n, map { $_->[0] } @levels[$i .. $#levels];
                $inner{$key} //= do {
                    my $name = "_c${n}_" . scalar(keys %inner);
                    my ($lp, $fl) = @{$levels[$i]};
                    my $ld = delimiter($lp);
                    push @subs, "sub $name { my \$t = shift; \$t =~ s$ld$lp$ld$call(\$&)$ld${fl}ge; \$t }";
                    $name;
                };
                $call = $inner{$key};
            }
            my ($lp, $fl) = @{$levels[0]};
            my $ld = delimiter($lp);
            $code = "s$ld$lp$ld$call(\$&)$ld${fl}ge;";
        }
        $code = "if (\$bk eq '$book') { $code }" if defined $book;
        push @body, $code;
    }
    return undef;
}

readfile($changes);

print <<'HEAD';
# Written by changes2perl.pl from a changes file; run with perl -CSD -0777 -p.
use utf8;
BEGIN { require Time::HiRes; our ($T, $B) = (0, 0) }
my $t0 = Time::HiRes::time();
my $bk = /^\s*\\id\s+(\S+)/m ? substr($1, 0, 3) : '';
HEAD
print "sub _title { my \$s = shift; \$s =~ s/(\\pL)(\\pL*)/\\u\$1\\L\$2/g; \$s }\n" if $needtitle;
print "$_\n" for @body;
print "$_\n" for @subs;
print <<'TAIL';
$main::T += Time::HiRes::time() - $t0;
$main::B += -s $ARGV;
END { printf STDERR "perl: %d bytes in %.3f s of substitution, %.2f MB/s\n", $main::B, $main::T, $main::B / 1e6 / $main::T if $ENV{CHANGES_PERL_TIMES} && $main::T }
TAIL

print STDERR "changes2perl: " . scalar(@subset) . " changes translated, " . scalar(@leftout) . " left out\n";
print STDERR "  left out: $_\n" for @leftout;
if (defined $subsetfile) {
    open my $out, '>:utf8', $subsetfile or die "$subsetfile: $!\n";
    print $out "$_\n" for @subset;
}
