#!/usr/bin/perl
# Writes web-hyphens.txt: one change per long proper name of the WEB, putting soft
# hyphens (U+00AD) at the breaks a typesetter allows, so that justified lines can break
# inside the name. The breaks are written below with "-".
# Usage: perl make-hyphens.pl > web-hyphens.txt
use strict;
use warnings;

my @names = qw(
  Neb-u-chad-nez-zar Ze-rub-ba-bel Je-hosh-a-phat Jer-o-bo-am Re-ho-bo-am Hez-e-ki-ah
  Zech-a-ri-ah Je-ru-sa-lem Mel-chiz-e-dek Je-hoi-a-kim Zed-e-ki-ah Ar-ta-xerx-es
  Mac-e-do-ni-a Mes-o-po-ta-mi-a Phi-lis-tines Is-ra-el-ites A-mal-ek-ites Ca-naan-ites
  Jeb-u-sites Am-o-rites Am-mon-ites Ben-ja-min Ma-nas-seh E-phra-im Zeb-u-lun Naph-ta-li
  Is-sa-char Beth-le-hem Ca-per-na-um Naz-a-reth
);

print "# Soft hyphens in long names (written by make-hyphens.pl).\n";
for my $n (@names) {
    (my $word = $n) =~ s/-//g;
    (my $soft = $n) =~ s/-/\\u00AD/g;
    print "\"\\b$word\\b\" > \"$soft\"\n";
}
